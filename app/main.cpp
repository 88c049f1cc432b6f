#include <malloc.h>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QStringList>
#include <QTimer>

#include "CodeSet.h"
#include "CommandLine.h"
#include "Unit1.h"

namespace {

QStringList ArgumentsOf(int argc, char* argv[]) {
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  return arguments;
}

// Ends the program when the command line says so.
bool Done(const TCommandLine& line) {
  PrintCommandLineOutput(line);
  return line.ExitStatus.has_value();
}

// The installed theme's icon, or our own copy when the program runs from its build tree.
QIcon ProgramIcon() {
  QIcon own;
  for (const QFileInfo& png : QDir(QStringLiteral(":/icons")).entryInfoList(QDir::Files))
    own.addFile(png.filePath());
  return QIcon::fromTheme(QStringLiteral(VP_PROGRAM_NAME), own);
}

}  // namespace

int main(int argc, char* argv[]) {
  QCoreApplication::setApplicationName(QStringLiteral(VP_PROGRAM_NAME));
  QCoreApplication::setApplicationVersion(QStringLiteral(VP_VERSION));
  QGuiApplication::setDesktopFileName(QStringLiteral(VP_DESKTOP_ID));

  // Help, version and a wrong code page need no display: read them before Qt connects to one.
  TCommandLine line = ReadCommandLine(ArgumentsOf(argc, argv), true);
  if (Done(line)) return *line.ExitStatus;

  QApplication app(argc, argv);
  line = ReadCommandLine(QCoreApplication::arguments(), false);
  if (Done(line)) return *line.ExitStatus;
  SetCodePage(line.CodePage.empty() ? AnsiCodePageOf(LocaleNameFromEnvironment()) : line.CodePage);

  TForm1 form;
  // Looking the icon up in the theme takes longer than showing the window.
  QApplication::setWindowIcon(ProgramIcon());
  form.show();
  // Building the window left freed heap behind (font lists, layouts); give it back.
  QTimer::singleShot(250, [] { malloc_trim(0); });
  return app.exec();
}
