// The port edit's text conversion, case by case.

#include "net/porttext.h"

#include <QTest>

using namespace halvorn;

// Checks PortFromText against a table of texts and the port expected for each. Qt Test runs port()
// once per row of port_data(), so a new case needs only a new row.
class PortTextTest : public QObject
{
    Q_OBJECT

private slots:
    void port_data();
    void port();
};

void PortTextTest::port_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("port");

    QTest::newRow("plain") << "5004" << 5004;
    QTest::newRow("leading blanks") << "   1234" << 1234;
    QTest::newRow("plus sign") << "+80" << 80;
    QTest::newRow("leading zeros are not octal") << "0010" << 10;
    QTest::newRow("zero") << "0" << 0;
    // The result is the low 16 bits of the 32-bit value: -1 is 0xFFFFFFFF, which leaves 0xFFFF, or
    // 65535.
    QTest::newRow("minus one wraps") << "-1" << 65535;
    QTest::newRow("65536 wraps to 0") << "65536" << 0;
    QTest::newRow("70000 low bits") << "70000" << 70000 - 65536;
    QTest::newRow("largest 32-bit") << "2147483647" << 0xFFFF;
    // As bits this is 0x80000000, whose low half is 0.
    QTest::newRow("smallest 32-bit") << "-2147483648" << 0;
    QTest::newRow("dollar hex") << "$1388" << 5000;
    QTest::newRow("x hex") << "x1388" << 5000;
    QTest::newRow("X hex") << "X1388" << 5000;
    QTest::newRow("0x hex") << "0x1388" << 5000;
    QTest::newRow("0X hex, either case") << "0XaBcD" << 0xABCD;
    QTest::newRow("negative hex") << "-$1" << 65535;
    // Hex may fill all 32 bits, so this converts although its unsigned value is above the decimal
    // limit of 2147483647.
    QTest::newRow("hex of all 32 bits") << "$FFFFFFFF" << 65535;
    QTest::newRow("blank then sign then hex") << "  +0x10" << 16;

    // Texts that do not convert fall back to 5000.
    QTest::newRow("empty") << "" << 5000;
    QTest::newRow("blanks only") << "   " << 5000;
    QTest::newRow("trailing blank") << "1234 " << 5000;
    QTest::newRow("sign alone") << "-" << 5000;
    QTest::newRow("prefix alone") << "$" << 5000;
    QTest::newRow("0x alone") << "0x" << 5000;
    QTest::newRow("letters") << "port" << 5000;
    QTest::newRow("digits then letter") << "12a" << 5000;
    QTest::newRow("hex digit in decimal") << "1A" << 5000;
    // One past the largest signed 32-bit value: out of range gives the fallback, while 65536 above
    // merely wraps.
    QTest::newRow("decimal above 32-bit") << "2147483648" << 5000;
    QTest::newRow("decimal below 32-bit") << "-2147483649" << 5000;
    QTest::newRow("hex beyond 32 bits") << "$100000000" << 5000;
    QTest::newRow("tab is not a blank") << "\t80" << 5000;
    QTest::newRow("two signs") << "+-1" << 5000;
}

void PortTextTest::port()
{
    // QFETCH finds a column by the variable's name, and its type must match the one given to
    // addColumn.
    QFETCH(QString, text);
    QFETCH(int, port);
    QCOMPARE(PortFromText(text.toStdString()), port);
}

QTEST_APPLESS_MAIN(PortTextTest)
#include "tst_porttext.moc"
