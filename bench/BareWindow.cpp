// A bare Qt Widgets window of the main window's size: what the start-up figures are held
// against. Built with the same Qt and flags as the program. With --label it holds one line of
// text, the least a window with text pays (the font set-up), as a second reference.

#include <QApplication>
#include <QLabel>
#include <QWidget>
#include <cstring>

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle(QStringLiteral("Bare window"));
  window.setFixedSize(495, 302);
  if (argc > 1 && std::strcmp(argv[1], "--label") == 0)
    (new QLabel(QStringLiteral("Serial port"), &window))->move(10, 10);
  window.show();
  return app.exec();
}
