// Tests of Tarnview's dialog on Qt's offscreen platform, typed at as a
// person would through key events: a whole session against OpenSSH's sshd
// on 127.0.0.1 (the library's login prompts, the bytes each key sends, the
// server's echo as the only way text appears, a command's output, `exit`
// and its one closing notice), a server that cannot be reached, Return and
// Escape, and the about entry of the context menus.
#include <gtest/gtest.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <string>
#include <thread>

#include "brisklink.h"
#include "peers.h"
#include "ssh_peers.h"
#include "terminal.h"
#include "terminal_dialog.h"

namespace {

using namespace std::chrono_literals;
using tarnview::kClosingNotice;
using tarnview::kTimerPeriodMs;
using tarnview::TerminalDialog;

constexpr int kWaitMs = 20000;
const QString kAboutEntry = QStringLiteral("Inf&o über Tarnview...");

int occurrences(const std::string &text, std::string_view what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// shown is what the edit displays; it separates lines with a bare line feed.
std::string shown(const TerminalDialog &dialog) { return dialog.edit()->toPlainText().toLatin1().toStdString(); }

std::string without_cr(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (c != '\r') out += c;
  }
  return out;
}

// wait_for lets the dialog's timer run until |want| is in its text at or
// after |from|.
bool wait_for(TerminalDialog &dialog, const std::string &want, size_t from = 0) {
  return QTest::qWaitFor([&] { return dialog.text().find(want, from) != std::string::npos; }, kWaitMs);
}

// type sends the keys of |line| and then Return to the edit, as a keyboard
// would: the key events alone, with no tick in between.
void type_line(TerminalDialog &dialog, const std::string &line) {
  QTest::keyClicks(dialog.edit(), QString::fromStdString(line));
  QTest::keyClick(dialog.edit(), Qt::Key_Return);
}

TEST(TarnviewDialog, ASessionAgainstSshd) {
  peers::SshdOptions options;
  options.options = {"KexAlgorithms=diffie-hellman-group14-sha256"};
  peers::Sshd server(options);
  ASSERT_TRUE(server.ok());
  const std::string user = server.account().user;
  const std::string password = server.account().password;

  TerminalDialog dialog(QStringLiteral("127.0.0.1"), server.port());
  dialog.show();
  ASSERT_NE(dialog.ssh_handle(), nullptr);
  ASSERT_TRUE(wait_for(dialog, "login:")) << dialog.text();
  EXPECT_EQ(dialog.text(), "login:");
  EXPECT_EQ(shown(dialog), "login:");

  // The name shows only as the library echoes it.
  QTest::keyClicks(dialog.edit(), QString::fromStdString(user));
  EXPECT_EQ(shown(dialog), "login:") << "a typed character went into the edit";
  ASSERT_TRUE(wait_for(dialog, "login:" + user)) << dialog.text();
  QTest::keyClick(dialog.edit(), Qt::Key_Return);
  EXPECT_TRUE(dialog.isVisible()) << "Return closed the dialog";
  ASSERT_TRUE(wait_for(dialog, "login:" + user + "\r\npassword:")) << dialog.text();
  size_t from = dialog.text().size();
  type_line(dialog, password);
  ASSERT_TRUE(wait_for(dialog, "$ ", from)) << dialog.text();
  EXPECT_EQ(dialog.text().find(password), std::string::npos) << "the password is shown";

  // What each key sends, as the shell reads it on a raw terminal: one byte
  // per character and per repetition, Return as a carriage return, nothing
  // for a key that only moves the caret, which moves in the edit alone.
  from = dialog.text().size();
  type_line(dialog, "stty raw -echo; echo re''ady; dd bs=1 count=5 2>/dev/null | od -An -tx1; stty sane");
  ASSERT_TRUE(wait_for(dialog, "ready", from)) << dialog.text().substr(from);
  from = dialog.text().size();
  QTest::keyClick(dialog.edit(), 'a');
  QTest::keyClick(dialog.edit(), Qt::Key_Home, Qt::ControlModifier);
  EXPECT_EQ(dialog.edit()->textCursor().position(), 0);
  QTest::keyClick(dialog.edit(), Qt::Key_Return);
  QKeyEvent repeated(QEvent::KeyPress, Qt::Key_B, Qt::NoModifier, QStringLiteral("bbb"), true, 3);
  QApplication::sendEvent(dialog.edit(), &repeated);
  ASSERT_TRUE(wait_for(dialog, " 61 0d 62 62 62\r\n", from)) << dialog.text().substr(from);
  EXPECT_TRUE(dialog.isVisible());

  from = dialog.text().size();
  type_line(dialog, "echo brisk-$((6*7))");
  EXPECT_TRUE(wait_for(dialog, "brisk-42\r\n", from)) << dialog.text().substr(from);

  // The session ends while no tick runs (the test holds the event loop),
  // so its last output is still queued when the first tick finds it ended:
  // that output comes before the notice.
  from = dialog.text().size();
  type_line(dialog, "echo last-$((1+1))-words; exit");
  const auto t0 = std::chrono::steady_clock::now();
  while (SshIsConnected(dialog.ssh_handle()) != 0 && std::chrono::steady_clock::now() - t0 < 20s) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(SshIsConnected(dialog.ssh_handle()), 0) << "exit did not end the session";
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.closed_shown(); }, kWaitMs));
  QTest::qWait(10 * kTimerPeriodMs);
  const std::string closed = dialog.text();
  EXPECT_NE(closed.find("last-2-words\r\n", from), std::string::npos) << closed.substr(from);
  EXPECT_EQ(occurrences(closed, kClosingNotice), 1);
  EXPECT_TRUE(closed.ends_with(kClosingNotice)) << closed.substr(from);
  QTest::qWait(10 * kTimerPeriodMs);
  EXPECT_EQ(dialog.text(), closed) << "the text changed after the notice";
  EXPECT_EQ(shown(dialog), without_cr(closed));

  dialog.reject();
  EXPECT_EQ(dialog.ssh_handle(), nullptr);
  EXPECT_FALSE(dialog.isVisible());
}

TEST(TarnviewDialog, AServerThatCannotBeReachedShowsTheNoticeOnce) {
  const uint16_t port = peers::free_loopback_port();
  ASSERT_NE(port, 0);
  TerminalDialog dialog(QStringLiteral("127.0.0.1"), port);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.closed_shown(); }, kWaitMs));
  QTest::qWait(10 * kTimerPeriodMs);
  EXPECT_EQ(dialog.text(), kClosingNotice);
  EXPECT_EQ(shown(dialog), "\n\nConnection closed....");
}

TEST(TarnviewDialog, ReturnKeepsTheDialogAndEscapeClosesIt) {
  TerminalDialog dialog(QStringLiteral("127.0.0.1"), peers::free_loopback_port());
  dialog.show();
  EXPECT_EQ(dialog.windowTitle(), "Tarnview");
  QPushButton *cancel = dialog.findChild<QPushButton *>();
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(cancel->text(), "Abbrechen");
  EXPECT_TRUE(dialog.geometry().contains(dialog.mapToGlobal(cancel->geometry().bottomRight())));
  EXPECT_GT(cancel->geometry().top(), dialog.edit()->geometry().bottom());

  QTest::keyClick(dialog.edit(), Qt::Key_Return);
  QTest::keyClick(&dialog, Qt::Key_Return);
  dialog.accept();
  EXPECT_TRUE(dialog.isVisible());
  ASSERT_NE(dialog.ssh_handle(), nullptr);

  QTest::keyClick(dialog.edit(), Qt::Key_Escape);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.ssh_handle(), nullptr) << "Escape did not close the session";
}

// Right-clicking the dialog or its edit offers the about entry, which opens
// the about box modally.
TEST(TarnviewDialog, TheContextMenusOpenTheAboutBox) {
  TerminalDialog dialog(QStringLiteral("127.0.0.1"), peers::free_loopback_port());
  dialog.show();
  for (QWidget *target : {static_cast<QWidget *>(&dialog), dialog.edit()->viewport()}) {
    SCOPED_TRACE(target->metaObject()->className());
    QStringList entries, about_texts;
    QString about_title;
    // Menus and modal dialogs run their own event loops; this timer answers
    // them from inside.
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
      auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
      if (menu != nullptr && entries.isEmpty()) {
        for (QAction *a : menu->actions()) {
          if (!a->isSeparator()) entries << a->text();
          if (a->text() == kAboutEntry) menu->setActiveAction(a);
        }
        // Pressed once this handler has returned: a timer does not fire
        // again while its handler runs, and the about box's loop starts
        // inside the press.
        QTimer::singleShot(0, menu, [menu] { QTest::keyClick(menu, Qt::Key_Return); });
      } else if (QWidget *about = QApplication::activeModalWidget(); about != nullptr) {
        about_title = about->windowTitle();
        for (QLabel *label : about->findChildren<QLabel *>()) about_texts << label->text();
        for (QPushButton *button : about->findChildren<QPushButton *>()) about_texts << button->text();
        about->close();
      }
    });
    answer.start(20);
    const QPoint at(3, 3);
    QContextMenuEvent click(QContextMenuEvent::Mouse, at, target->mapToGlobal(at));
    QApplication::sendEvent(target, &click);
    answer.stop();
    EXPECT_TRUE(entries.contains(kAboutEntry)) << entries.join(", ").toStdString();
    EXPECT_EQ(about_title, "Info über Tarnview");
    EXPECT_TRUE(about_texts.contains("Tarnview Version 1.06")) << about_texts.join(", ").toStdString();
    EXPECT_TRUE(about_texts.contains("OK"));
  }
}

}  // namespace

int main(int argc, char **argv) {
  // No display is needed, nor used when there is one.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
