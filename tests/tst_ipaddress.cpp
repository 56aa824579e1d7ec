// Addresses of both families: read from text, told as text, their kinds, and their socket forms.

#include "net/ipaddress.h"

#include <QTest>

#include <arpa/inet.h>

using namespace halvorn;

// Checks the address code through tables: Qt Test runs each slot once for every row its matching
// _data slot adds, so a new case is a new row. Text goes in, and the parsed value is told back and
// compared with the row, so reading and writing are tested against each other. A refusal is
// written as an empty expected text and must show as an empty optional. The kinds test asks
// questions of a parsed address, and the socket test carries one into a sockaddr and back. The
// slots share no state, so their order does not matter.
class IpAddressTest : public QObject
{
    Q_OBJECT

private slots:
    void address_data();
    void address();
    void endpoint_data();
    void endpoint();
    void kinds_data();
    void kinds();
    void socketForm_data();
    void socketForm();
};

void IpAddressTest::address_data()
{
    QTest::addColumn<QString>("text");
    // The address told back, or empty when the text is refused.
    QTest::addColumn<QString>("told");
    QTest::addColumn<QString>("zone");

    QTest::newRow("IPv4") << "192.0.2.1"
                          << "192.0.2.1"
                          << "";
    QTest::newRow("IPv4 group") << "239.255.255.255"
                                << "239.255.255.255"
                                << "";
    // The classic inet_aton would read this as 239.0.0.1. Here all four parts must be written out.
    QTest::newRow("IPv4 short form") << "239.1"
                                     << ""
                                     << "";
    // 0xef is 239, so a reader that took hex parts would see a group address. Only decimal parts
    // are accepted.
    QTest::newRow("IPv4 hex part") << "0xef.1.1.1"
                                   << ""
                                   << "";
    // 256 is one more than a byte holds.
    QTest::newRow("IPv4 part too large") << "239.1.1.256"
                                         << ""
                                         << "";
    // A zone belongs to IPv6 only, so the whole text is refused instead of the zone being dropped.
    QTest::newRow("IPv4 with a zone") << "192.0.2.1%eth0"
                                      << ""
                                      << "";
    // Leading zeros go, and the run of zero groups shrinks to a double colon.
    QTest::newRow("IPv6 told in its shortest form") << "2001:0db8:0000:0000:0000:0000:0000:0001"
                                                    << "2001:db8::1"
                                                    << "";
    QTest::newRow("IPv6 upper case") << "FF3E::8000:1"
                                     << "ff3e::8000:1"
                                     << "";
    QTest::newRow("IPv6 loopback") << "::1"
                                   << "::1"
                                   << "";
    QTest::newRow("IPv6 unspecified") << "::"
                                      << "::"
                                      << "";
    // The tail is told in hex: 192.0 is c0 00 and 2.1 is 02 01, giving c000:201.
    QTest::newRow("IPv6 with an IPv4 tail") << "64:ff9b::192.0.2.1"
                                            << "64:ff9b::c000:201"
                                            << "";
    // The mapped form collapses to plain IPv4, so one host has one value whichever way it was
    // written.
    QTest::newRow("IPv4-mapped is IPv4") << "::ffff:192.0.2.1"
                                         << "192.0.2.1"
                                         << "";
    QTest::newRow("IPv6 with a zone name") << "fe80::1%eth0"
                                           << "fe80::1"
                                           << "eth0";
    // The zone stays text at this stage: "2" comes back as "2", not as an interface name.
    QTest::newRow("IPv6 with a zone number") << "ff02::1%2"
                                             << "ff02::1"
                                             << "2";
    // A percent sign must be followed by a zone. This is not the same as having no zone at all.
    QTest::newRow("IPv6 with an empty zone") << "fe80::1%"
                                             << ""
                                             << "";
    // With two gaps there is no telling how many zero groups each one stands for.
    QTest::newRow("IPv6 two double colons") << "2001::db8::1"
                                            << ""
                                            << "";
    // Brackets are part of the endpoint form, which the endpoint rows cover, and not of a bare
    // address.
    QTest::newRow("IPv6 in brackets") << "[::1]"
                                      << ""
                                      << "";
    QTest::newRow("host name") << "localhost"
                               << ""
                               << "";
    QTest::newRow("empty") << ""
                           << ""
                           << "";
    // Blanks are not trimmed.
    QTest::newRow("blank before") << " 192.0.2.1"
                                  << ""
                                  << "";
}

void IpAddressTest::address()
{
    QFETCH(QString, text);
    QFETCH(QString, told);
    QFETCH(QString, zone);
    const std::optional<ZonedAddress> zoned = ZonedAddressFromText(text.toStdString());
    // Acceptance itself is compared first, so a refusal row that gets read, or a good row that
    // gets refused, fails here.
    QCOMPARE(zoned.has_value(), !told.isEmpty());
    // Without a zone the plain reading agrees.
    QCOMPARE(AddressFromText(text.toStdString()).has_value(), !told.isEmpty() && zone.isEmpty());
    // A refused row is finished here, as there is no value to look into.
    if (!zoned)
        return;
    QCOMPARE(QString::fromStdString(AddressText(zoned->address)), told);
    QCOMPARE(QString::fromStdString(zoned->zone), zone);
    // What is told reads back as the same address.
    QCOMPARE(AddressFromText(AddressText(zoned->address)), zoned->address);
}

void IpAddressTest::endpoint_data()
{
    QTest::addColumn<QString>("text");
    // Told back as EndpointText has it, with the zone after the address; empty when refused.
    QTest::addColumn<QString>("told");

    QTest::newRow("IPv4 group") << "239.1.1.1:5000"
                                << "239.1.1.1:5000";
    QTest::newRow("IPv4 host, highest port") << "192.0.2.7:65535"
                                             << "192.0.2.7:65535";
    QTest::newRow("IPv6 group") << "[ff3e::8000:1]:5000"
                                << "[ff3e::8000:1]:5000";
    QTest::newRow("IPv6 loopback") << "[::1]:5000"
                                   << "[::1]:5000";
    // The zone is read inside the brackets but told at the very end, because the test appends it
    // after EndpointText has written address and port.
    QTest::newRow("IPv6 with a zone") << "[fe80::1%veth0]:1234"
                                      << "[fe80::1]:1234%veth0";
    // This is a valid IPv6 address as it stands, with 5000 as its last group, so a port could not
    // be told apart from it.
    QTest::newRow("IPv6 without brackets") << "::1:5000"
                                           << "";
    QTest::newRow("IPv6 without brackets, full") << "2001:db8::1:5000"
                                                 << "";
    QTest::newRow("bracket not closed") << "[::1:5000"
                                        << "";
    // Read the name as "no character may stand between them": the x makes the text refused.
    QTest::newRow("nothing between bracket and colon is allowed") << "[::1]x:5000"
                                                                  << "";
    QTest::newRow("no colon after the bracket") << "[::1]5000"
                                                << "";
    QTest::newRow("no port after the bracket") << "[::1]"
                                               << "";
    QTest::newRow("empty port after the bracket") << "[::1]:"
                                                  << "";
    QTest::newRow("empty brackets") << "[]:5000"
                                    << "";
    QTest::newRow("IPv4 in brackets") << "[192.0.2.1]:5000"
                                      << "";
    QTest::newRow("bracket opened twice") << "[[::1]]:5000"
                                          << "";
    QTest::newRow("port zero") << "[::1]:0"
                               << "";
    // 65536 is one past the 16-bit range and would wrap to 0 if merely cut down.
    QTest::newRow("port too large") << "[::1]:65536"
                                    << "";
    // Common number parsers take a leading plus, so this row pins down that only digits count.
    QTest::newRow("port with a sign") << "239.1.1.1:+5000"
                                      << "";
    QTest::newRow("port in hex") << "239.1.1.1:0x10"
                                 << "";
    QTest::newRow("no port") << "239.1.1.1"
                             << "";
    QTest::newRow("host name") << "localhost:5000"
                               << "";
    QTest::newRow("IPv4 with a zone") << "192.0.2.1%eth0:5000"
                                      << "";
}

void IpAddressTest::endpoint()
{
    QFETCH(QString, text);
    QFETCH(QString, told);
    const std::optional<Endpoint> endpoint = EndpointFromText(text.toStdString());
    QCOMPARE(endpoint.has_value(), !told.isEmpty());
    if (!endpoint)
        return;
    // EndpointText is given just the address and port, so the zone has to be added by hand to be
    // checked at all.
    std::string back = EndpointText(endpoint->host.address, endpoint->port);
    if (!endpoint->host.zone.empty())
        back += "%" + endpoint->host.zone;
    QCOMPARE(QString::fromStdString(back), told);
}

void IpAddressTest::kinds_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ipv4");
    QTest::addColumn<bool>("multicast");
    QTest::addColumn<bool>("sender");
    QTest::addColumn<bool>("needsInterface");

    QTest::newRow("IPv4 host") << "192.0.2.1" << true << false << true << false;
    QTest::newRow("IPv4 any") << "0.0.0.0" << true << false << false << false;
    QTest::newRow("IPv4 lowest group") << "224.0.0.0" << true << true << false << false;
    // Unlike ff02:: groups in IPv6, this one does not ask for an interface.
    QTest::newRow("IPv4 link-local group, routed as ever")
        << "224.0.0.2" << true << true << false << false;
    QTest::newRow("IPv4 highest group") << "239.255.255.255" << true << true << false << false;
    QTest::newRow("IPv4 reserved") << "240.0.0.1" << true << false << false << false;
    QTest::newRow("IPv4 broadcast") << "255.255.255.255" << true << false << false << false;
    QTest::newRow("IPv6 host") << "2001:db8::1" << false << false << true << false;
    QTest::newRow("IPv6 loopback") << "::1" << false << false << true << false;
    QTest::newRow("IPv6 any") << "::" << false << false << false << false;
    QTest::newRow("IPv6 link-local host") << "fe80::1" << false << false << true << true;
    // Only the first ten bits count: febf still begins 1111 1110 10, as fe80 does.
    QTest::newRow("IPv6 link-local host, top of fe80::/10")
        << "febf::1" << false << false << true << true;
    // fec0 begins 1111 1110 11, just past fe80::/10, so it needs no interface.
    QTest::newRow("IPv6 site-local host, old") << "fec0::1" << false << false << true << false;
    QTest::newRow("IPv6 interface-local group") << "ff01::1" << false << true << false << true;
    QTest::newRow("IPv6 link-local group") << "ff02::1234" << false << true << false << true;
    // The second byte holds flags, then scope: 12 is flag 1 with scope 2. The flag must not hide
    // the link-local scope.
    QTest::newRow("IPv6 link-local group, transient")
        << "ff12::1" << false << true << false << true;
    // Scope 3 is the first one above link-local, and from here on no interface is asked for.
    QTest::newRow("IPv6 realm-local group") << "ff03::1" << false << true << false << false;
    QTest::newRow("IPv6 site-local group") << "ff15::1234" << false << true << false << false;
    QTest::newRow("IPv6 global source-specific group")
        << "ff3e::8000:1" << false << true << false << false;
}

void IpAddressTest::kinds()
{
    QFETCH(QString, text);
    QFETCH(bool, ipv4);
    QFETCH(bool, multicast);
    QFETCH(bool, sender);
    QFETCH(bool, needsInterface);
    const std::optional<IpAddress> address = AddressFromText(text.toStdString());
    // QVERIFY leaves the function on failure, so the lines below can dereference the address.
    QVERIFY(address);
    QCOMPARE(address->isIpv4(), ipv4);
    QCOMPARE(address->family(), ipv4 ? AF_INET : AF_INET6);
    QCOMPARE(IsMulticast(*address), multicast);
    QCOMPARE(IsUnicastSender(*address), sender);
    QCOMPARE(NeedsInterface(*address), needsInterface);
}

// Every row must hold an address that reads, as the test takes the value straight out of the
// optional.
void IpAddressTest::socketForm_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("family");
    QTest::addColumn<unsigned>("scopeId");

    QTest::newRow("IPv4") << "192.0.2.1" << AF_INET << 0u;
    QTest::newRow("IPv6") << "2001:db8::1" << AF_INET6 << 0u;
    // The 3 need not be a real interface: the number is only stored and compared, and no socket is
    // opened.
    QTest::newRow("IPv6 link-local, its interface kept") << "fe80::1" << AF_INET6 << 3u;
}

void IpAddressTest::socketForm()
{
    QFETCH(QString, text);
    QFETCH(int, family);
    QFETCH(unsigned, scopeId);
    const IpAddress address = *AddressFromText(text.toStdString());
    // The port goes in as a plain number and must come back as the same number below, whatever
    // byte order the structure holds.
    const SocketAddress socketAddress = MakeSocketAddress(address, 5004, scopeId);
    QCOMPARE(int(socketAddress.get()->sa_family), family);
    QCOMPARE(socketAddress.length,
             socklen_t(family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)));
    // Only sockaddr_in6 has a scope field, so the cast is valid for this family alone. The row
    // with scope 0 checks that none is made up.
    if (family == AF_INET6)
        QCOMPARE(reinterpret_cast<const sockaddr_in6 *>(socketAddress.get())->sin6_scope_id,
                 scopeId);
    const std::optional<AddressAndPort> back =
        FromSocketAddress(socketAddress.get(), socketAddress.length);
    QVERIFY(back);
    QCOMPARE(back->address, address);
    QCOMPARE(back->port, std::uint16_t{5004});
    // A length too short for its family is refused rather than read past.
    QVERIFY(!FromSocketAddress(socketAddress.get(), socketAddress.length - 1));

    // A socket receiving both families reports an IPv4 sender in the mapped form: the same
    // address as one reported by an IPv4 socket.
    if (family == AF_INET) {
        // The braces zero the whole structure, so the fields not set below, such as the scope, are
        // 0.
        sockaddr_in6 mapped{};
        mapped.sin6_family = AF_INET6;
        mapped.sin6_port = htons(5004);
        // inet_pton returns 1 only when it has read the text. For the IPv4 row that text is
        // ::ffff:192.0.2.1.
        QCOMPARE(inet_pton(AF_INET6, ("::ffff:" + text).toLatin1().constData(), &mapped.sin6_addr),
                 1);
        const std::optional<AddressAndPort> fromMapped =
            FromSocketAddress(reinterpret_cast<const sockaddr *>(&mapped), sizeof mapped);
        QVERIFY(fromMapped);
        QCOMPARE(fromMapped->address, address);
        QVERIFY(fromMapped->address.isIpv4());
        // The told form has no brackets, which shows the address is treated as IPv4 in text too.
        QCOMPARE(QString::fromStdString(EndpointText(fromMapped->address, 5004)), text + ":5004");
    }
}

// No application object is created, as nothing here needs an event loop.
QTEST_APPLESS_MAIN(IpAddressTest)
#include "tst_ipaddress.moc"
