#include "app/application.h"
#include "app/sessionsignals.h"
#include "ui/fcontrol.h"

#include <QIcon>

#include <exception>

int main(int argc, char *argv[])
{
    halvorn::HalvornApplication application(argc, argv);
    // The installed icon, where the icon theme has it.
    application.setWindowIcon(QIcon::fromTheme(QStringLiteral("halvorn")));
    try {
        TForm4Control Form4Control;
        halvorn::SessionSignals endingSignals;
        QObject::connect(&endingSignals, &halvorn::SessionSignals::sessionEnding, &Form4Control,
                         &TForm4Control::endSession);
        Form4Control.show();
        application.exec();
    } catch (const std::exception &error) {
        halvorn::ShowErrorBox(QString::fromLocal8Bit(error.what()));
    } catch (...) {
        halvorn::ShowErrorBox(QString());
    }
    return 0;
}
