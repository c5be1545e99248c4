#include "terminal_dialog.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QTimerEvent>

#include "terminal.h"

namespace tarnview {

namespace {

const QString kAboutEntry = QStringLiteral("Inf&o über Tarnview...");

// typed_bytes returns the bytes a key press sends to the server: the low
// byte of each character it types, one per repetition (a compressed
// auto-repeat carries several). Keys that type nothing, such as the arrows
// and page keys, send nothing and stay with the edit; so does Escape, which
// is the dialog's Cancel.
std::string typed_bytes(const QKeyEvent &key) {
  std::string bytes;
  if (key.key() == Qt::Key_Escape) return bytes;
  for (QChar c : key.text()) bytes += static_cast<char>(c.unicode() & 0xFF);
  return bytes;
}

class SshShellSource : public ShellSource {
 public:
  explicit SshShellSource(SshSession *handle) : handle_(handle) {}
  bool connected() override { return SshIsConnected(handle_) != 0; }
  int32_t read(char *buffer, int32_t size) override { return SshRead(handle_, buffer, size); }

 private:
  SshSession *handle_;
};

QPixmap icon_pixmap(int side) {
  QPixmap pixmap(side, side);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(QColor(0x1f, 0x3a, 0x5f));
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(QRectF(0.5, 0.5, side - 1, side - 1), side / 6.0, side / 6.0);
  // A prompt, ">_", drawn as lines so it needs no font.
  QPen pen(QColor(0x9c, 0xe0, 0x8a), side / 10.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  const double u = side / 8.0;
  p.drawPolyline(QPolygonF({QPointF(2 * u, 2.5 * u), QPointF(4 * u, 4 * u), QPointF(2 * u, 5.5 * u)}));
  p.drawLine(QPointF(4.5 * u, 5.5 * u), QPointF(6 * u, 5.5 * u));
  return pixmap;
}

}  // namespace

DialogUnits::DialogUnits(const QFont &font) {
  const QFontMetrics m(font);
  const QString letters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  base_x_ = (m.horizontalAdvance(letters) + 26) / 52;
  base_y_ = m.height();
}

QRect DialogUnits::rect(int x, int y, int width, int height) const {
  return {x * base_x_ / 4, y * base_y_ / 8, width * base_x_ / 4, height * base_y_ / 8};
}

QSize DialogUnits::size(int width, int height) const { return rect(0, 0, width, height).size(); }

QFont dialog_font() { return QFont(QStringLiteral("MS Sans Serif"), 8); }

QIcon app_icon() {
  QIcon icon;
  icon.addPixmap(icon_pixmap(32));
  icon.addPixmap(icon_pixmap(16));
  return icon;
}

AboutDialog::AboutDialog(QWidget *parent) : QDialog(parent) {
  setFont(dialog_font());
  const DialogUnits du(font());
  setWindowTitle(QStringLiteral("Info über Tarnview"));
  setFixedSize(du.size(235, 55));
  auto *icon = new QLabel(this);
  icon->setPixmap(app_icon().pixmap(32, 32));
  icon->setGeometry(du.rect(11, 17, 20, 20));
  auto *version = new QLabel(QStringLiteral("Tarnview Version 1.06"), this);
  version->setGeometry(du.rect(40, 10, 119, 8));
  auto *line = new QLabel(QStringLiteral("Ein kleines SSH-Terminal mit Brisklink"), this);
  line->setGeometry(du.rect(40, 25, 135, 8));
  auto *ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setGeometry(du.rect(178, 7, 50, 14));
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

TerminalDialog::TerminalDialog(const QString &server, int port, QWidget *parent)
    // An application window: its own task-bar entry and a minimise button.
    : QDialog(parent, Qt::Window) {
  setFont(dialog_font());
  const DialogUnits du(font());
  setWindowTitle(QStringLiteral("Tarnview"));
  setFixedSize(du.size(320, 200));

  edit_ = new QPlainTextEdit(this);
  edit_->setGeometry(du.rect(5, 5, 305, 170));
  edit_->setLineWrapMode(QPlainTextEdit::NoWrap);
  edit_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  edit_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Nothing but the server's bytes may enter the text (no paste, drop or
  // input method); the caret and the selection still move with the keys
  // and the mouse.
  edit_->setReadOnly(true);
  edit_->setTextInteractionFlags(Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse);
  edit_->setAttribute(Qt::WA_InputMethodEnabled, false);
  edit_->installEventFilter(this);
  edit_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(edit_, &QWidget::customContextMenuRequested, this, [this](const QPoint &pos) {
    QMenu *menu = edit_->createStandardContextMenu();
    add_about_entry(*menu);
    menu->exec(edit_->viewport()->mapToGlobal(pos));
    delete menu;
  });

  auto *cancel = new QPushButton(QStringLiteral("Abbrechen"), this);
  cancel->setGeometry(du.rect(265, 180, 50, 14));
  cancel->setAutoDefault(false);
  connect(cancel, &QPushButton::clicked, this, &TerminalDialog::reject);

  about_action_ = new QAction(kAboutEntry, this);
  connect(about_action_, &QAction::triggered, this, &TerminalDialog::show_about);

  setWindowIcon(app_icon());
  edit_->setFocus();
  startTimer(kTimerPeriodMs);

  ssh_handle_ = SshCreate();
  if (ssh_handle_ != nullptr) {
    // No user name and no password: the library prompts for both in the
    // terminal. The call blocks until the connection stands or failed; a
    // failure shows at the first tick.
    const QByteArray host = server.toLocal8Bit();
    SshConnect(ssh_handle_, host.constData(), port, nullptr, nullptr, 0);
  }
}

TerminalDialog::~TerminalDialog() {
  if (ssh_handle_ != nullptr) SshClose(ssh_handle_);
}

void TerminalDialog::accept() {}

void TerminalDialog::reject() {
  if (ssh_handle_ != nullptr) SshClose(ssh_handle_);
  ssh_handle_ = nullptr;
  QDialog::reject();
}

void TerminalDialog::show_about() {
  AboutDialog about(this);
  about.exec();
}

void TerminalDialog::add_about_entry(QMenu &menu) {
  menu.addSeparator();
  menu.addAction(about_action_);
}

bool TerminalDialog::eventFilter(QObject *watched, QEvent *event) {
  if (watched != edit_ || event->type() != QEvent::KeyPress) return QDialog::eventFilter(watched, event);
  const std::string bytes = typed_bytes(*static_cast<QKeyEvent *>(event));
  if (bytes.empty()) return false;
  if (ssh_handle_ != nullptr) {
    for (char b : bytes) SshWrite(ssh_handle_, &b, 1);
  }
  // The edit never sees the character: typed text shows only as the
  // server echoes it.
  return true;
}

void TerminalDialog::timerEvent(QTimerEvent *) {
  if (ssh_handle_ == nullptr) return;
  SshShellSource source(ssh_handle_);
  if (!tick(source, text_, closed_shown_)) return;
  edit_->setPlainText(QString::fromLatin1(text_.data(), static_cast<qsizetype>(text_.size())));
  // The newest text is what a terminal's user reads.
  edit_->moveCursor(QTextCursor::End);
}

void TerminalDialog::contextMenuEvent(QContextMenuEvent *event) {
  QMenu menu(this);
  add_about_entry(menu);
  menu.exec(event->globalPos());
}

}  // namespace tarnview
