#include <QApplication>
#include <QWidget>

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle("Vantrel Print Demo(V1.1)");
  window.show();
  return app.exec();
}
