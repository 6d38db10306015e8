// The IPAPI client's settings and session key without a device: what it takes from the
// configuration and the parameters, which key its messages use, the header search in what it
// reads, and the checks before any connection.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "hlapi/communication/ipapi_protocol.h"

using namespace hlapi;

namespace {

const std::string kKey = "0123456789abcdef";

// A loopback port on which nothing listens: the session test is refused at once.
uint16_t closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    ::close(fd);
    return ntohs(addr.sin_port);
}

class PortConfig : public ConfigProvider {
public:
    explicit PortConfig(uint16_t port) : port_(port) {}
    Value getConfig(const std::string& key) const override {
        if (key == "ipapi_port") return port_;
        if (key == "ipapi_timeout") return 1;
        if (key == "ipapi_yield") return 0.25;
        throw std::invalid_argument("Unknown KVST configuration key.");
    }
    Value getConfig() const override { return Value::object(); }
    bool writeConfig(const Value&) override { return false; }

private:
    uint16_t port_;
};

class Session : public ::testing::Test {
protected:
    PortConfig config{closedPort()};
    IPAPIProtocol protocol{&config, "127.0.0.1", Value{{"ipapi_key", kKey}}};
};

const Bytes kReadRequest = {0x02, 0x01, 0x00, 0x00, 0x01, 0x00, 0x66, 0x00, 0x02, 0x00, 0x19, 0x89, 0x03};

}  // namespace

TEST_F(Session, SessionSettingsComeFromTheProvider) {
    EXPECT_FALSE(protocol.conn);  // nothing listens
    EXPECT_FALSE(protocol.isOpen());
    EXPECT_EQ(protocol.port, config.getConfig("ipapi_port").get<uint16_t>());
    EXPECT_DOUBLE_EQ(protocol.timeout, 1);
    EXPECT_DOUBLE_EQ(protocol.yield_time, 0.25);
    EXPECT_EQ(protocol.key, kKey);
}

TEST_F(Session, AReplacedKeyIsTheOneTheNextMessageUses) {
    const Bytes before = protocol.build_message(kReadRequest);
    protocol.key = "fedcba9876543210";  // as after a new key was written to the device
    const Bytes after = protocol.build_message(kReadRequest);
    EXPECT_NE(after, before);
    EXPECT_EQ(parseIpapiMessage("fedcba9876543210", after), kReadRequest);
    EXPECT_EQ(protocol.parse_message(after), kReadRequest);
    EXPECT_EQ(protocol.parse_message(before), std::nullopt);  // under the old key: no frame
    protocol.key = kKey;
    EXPECT_EQ(protocol.build_message(kReadRequest), before);
}

TEST_F(Session, HeaderSearch) {
    using R = std::pair<std::optional<size_t>, std::optional<uint16_t>>;
    EXPECT_EQ(protocol.get_payload_length_from_header({'x', 'K', 'A', 'P', 'I', 0x01}), (R{}));
    EXPECT_EQ(protocol.get_payload_length_from_header({'x', 'K', 'A', 'P', 'I', 0x01, 0x02}), (R{1, 0x0102}));
    EXPECT_EQ(protocol.get_payload_length_from_header({'K', 'A', 'P'}), (R{}));
    EXPECT_EQ(protocol.get_payload_length_from_header({}), (R{}));
}

TEST(IPAPISetup, KeyAndAddressAreChecked) {
    PortConfig config(closedPort());
    auto message = [&](const std::string& ip, const Value& params) -> std::string {
        try {
            IPAPIProtocol p(&config, ip, params);
            return "created";
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
    };
    EXPECT_EQ(message("127.0.0.1", {{"ipapi_key", "0123456789abcde"}}), "Invalid  RC4 key for 127.0.0.1");
    EXPECT_EQ(message("127.0.0.1", {{"ipapi_key", "0123456789abcdef0"}}), "Invalid  RC4 key for 127.0.0.1");
    EXPECT_EQ(message("127.0.0.1", Value::object()), "Invalid  RC4 key for 127.0.0.1");
    EXPECT_EQ(message("127.0.0.300", {{"ipapi_key", kKey}}), "Invalid IP Address 127.0.0.300");
    EXPECT_EQ(message("pdu.example", {{"ipapi_key", kKey}}), "Invalid IP Address pdu.example");
    EXPECT_EQ(message("10.0.0.*", {{"ipapi_key", kKey}}), "Invalid IP Address 10.0.0.*");
    EXPECT_EQ(message("127.0.0.1", {{"ipapi_key", kKey}}), "created");
    EXPECT_EQ(message("::1", {{"ipapi_key", kKey}}), "created");
}

TEST(IPAPISetup, DefaultsWithoutProviderAndOperationsWithoutSocket) {
    // Port 7783 on 127.0.0.1 is not used by any test; the session test is refused there.
    IPAPIProtocol p(nullptr, "127.0.0.1", {{"ipapi_key", kKey}});
    EXPECT_EQ(p.port, IPAPIProtocol::DEFAULT_PORT);
    EXPECT_DOUBLE_EQ(p.timeout, IPAPIProtocol::DEFAULT_TIMEOUT);
    try {
        p.read_raw(6);
        ADD_FAILURE();
    } catch (const SocketError& e) {
        EXPECT_STREQ(e.what(), "Cannot read because socket is not open.");
    }
    try {
        p.write_raw({1});
        ADD_FAILURE();
    } catch (const SocketError& e) {
        EXPECT_STREQ(e.what(), "Cannot write because socket is not open.");
    }
    EXPECT_THROW(p.write_group({}, "settings", 1, Value::object()), std::logic_error);
    EXPECT_NO_THROW(p.close_socket());
}
