// A process that owns a name on the session bus and never answers a call to it: a service that
// hangs, for the tests of the credential store. Every call it swallows is kept; a call of
// org.kvst.test.Silent.Received (the one it answers) gives them as "interface.member" texts, so a
// test can tell which calls reached the service. It prints "owned" once the name is its own.
//
//   kvst_test_silent_bus_name org.freedesktop.secrets
//
// Threads: the main thread only (the bus delivers the calls through its event loop).
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QStringList>

#include <cstdio>

namespace {

constexpr const char* OWN_INTERFACE = "org.kvst.test.Silent";

class Swallower : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() == QLatin1String(OWN_INTERFACE)) {
            connection.send(message.createReply(QVariant(received_)));
            return true;
        }
        received_ << message.interface() + QLatin1Char('.') + message.member();
        return true;  // handled, and no answer ever
    }

private:
    QStringList received_;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s BUS-NAME\n", argv[0]);
        return 2;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    Swallower swallower;
    if (!bus.registerVirtualObject(QStringLiteral("/"), &swallower, QDBusConnection::SubPath) ||
        !bus.registerService(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "cannot own %s on the session bus\n", argv[1]);
        return 1;
    }
    std::printf("owned\n");
    std::fflush(stdout);
    return application.exec();
}
