// Tarnview: a minimal SSH terminal on Brisklink's Ssh exports.
//
//   tarnview [SERVER [PORT]]
//
// SERVER replaces the address the build configured (TARNVIEW_SERVER);
// PORT, when given, replaces the SSH port 22.
#include <QApplication>
#include <QStringList>

#include "terminal_dialog.h"

namespace {

class TerminalApp : public QApplication {
 public:
  TerminalApp(int &argc, char **argv) : QApplication(argc, argv) {}

  // run shows the terminal modally; the program ends when it closes.
  int run() {
    // Qt has taken its own options out of the arguments by now.
    const QStringList args = arguments();
    const QString server = args.size() > 1 ? args[1] : QStringLiteral(TARNVIEW_SERVER);
    const int port = args.size() > 2 ? args[2].toInt() : 0;
    tarnview::TerminalDialog dialog(server, port);
    dialog.exec();
    return 0;
  }
};

}  // namespace

int main(int argc, char **argv) {
  TerminalApp app(argc, argv);
  return app.run();
}
