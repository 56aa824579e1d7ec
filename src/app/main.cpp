#include "app/application.h"
#include "ui/fcontrol.h"

#include <exception>

int main(int argc, char *argv[])
{
    halvorn::HalvornApplication application(argc, argv);
    try {
        TForm4Control Form4Control;
        Form4Control.show();
        application.exec();
    } catch (const std::exception &error) {
        halvorn::ShowErrorBox(QString::fromLocal8Bit(error.what()));
    } catch (...) {
        halvorn::ShowErrorBox(QString());
    }
    return 0;
}
