// A bare Qt Widgets window of the main window's size: what the start-up figures are held
// against. Built with the same Qt and flags as the program.

#include <QApplication>
#include <QWidget>

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle(QStringLiteral("Bare window"));
  window.setFixedSize(495, 302);
  window.show();
  return app.exec();
}
