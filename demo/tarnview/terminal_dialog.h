// terminal_dialog.h: Tarnview's windows. TerminalDialog opens an SSH shell
// to one server with no user name and no password, so that the library asks
// for both in the terminal text, shows what arrives every 30 ms in a
// multi-line edit, forwards every typed character to the server, and closes
// the connection when the dialog is closed. AboutDialog is its "Info" box.
#pragma once

#include <QDialog>
#include <QFont>
#include <QIcon>
#include <QRect>
#include <QString>
#include <string>

#include "brisklink.h"

class QAction;
class QMenu;
class QPlainTextEdit;

namespace tarnview {

// DialogUnits turns dialog-template units into pixels for a font, the way
// dialog templates are laid out: a horizontal unit is a quarter of the
// font's average character width, a vertical one an eighth of its height.
class DialogUnits {
 public:
  explicit DialogUnits(const QFont &font);
  QRect rect(int x, int y, int width, int height) const;
  QSize size(int width, int height) const;

 private:
  int base_x_;
  int base_y_;
};

// dialog_font is the font both dialogs are laid out in.
QFont dialog_font();
// app_icon is the application's icon, in a large and a small size.
QIcon app_icon();

class AboutDialog : public QDialog {
 public:
  explicit AboutDialog(QWidget *parent = nullptr);
};

class TerminalDialog : public QDialog {
 public:
  // The dialog connects to |server| on |port| (0: the SSH port) before it
  // returns; a server that cannot be reached shows the closing notice at
  // the first tick.
  explicit TerminalDialog(const QString &server, int port = 0, QWidget *parent = nullptr);
  ~TerminalDialog() override;

  SshSession *ssh_handle() const { return ssh_handle_; }
  const std::string &text() const { return text_; }
  bool closed_shown() const { return closed_shown_; }
  QPlainTextEdit *edit() const { return edit_; }

  // accept does nothing: Return in the terminal is the shell's.
  void accept() override;
  // reject (Abbrechen, Escape, the window's close) closes the session and
  // ends the dialog.
  void reject() override;
  // show_about opens the about dialog modally.
  void show_about();

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override;
  void timerEvent(QTimerEvent *event) override;
  void contextMenuEvent(QContextMenuEvent *event) override;

 private:
  void add_about_entry(QMenu &menu);

  SshSession *ssh_handle_ = nullptr;
  QPlainTextEdit *edit_ = nullptr;
  std::string text_;
  bool closed_shown_ = false;
  QAction *about_action_ = nullptr;
};

}  // namespace tarnview
