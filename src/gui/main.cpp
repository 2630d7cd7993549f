// kelvane: the operator's window. One main window titled with the product title, over the same
// station core as kelvane-cli; Qt's own dialogs speak Chinese.
#include "MainFrm.h"
#include "StationBox.h"
#include "ToolbarPictures.h"
#include "config/Config.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (const std::string problem = PrepareProgramDir(); !problem.empty())
        std::fprintf(stderr, "%s\n", problem.c_str());
    QApplication app(argc, argv);
    QApplication::setApplicationName(AppTitle());
    QApplication::setWindowIcon(ApplicationIcon());
    QTranslator qtTexts;
    if (qtTexts.load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"),
                     QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(&qtTexts);

    CMainFrame frame;
    frame.show();
    return QApplication::exec();
}
