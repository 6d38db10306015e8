// The IPAPI client against simulated master units over real loopback sockets: what it sends,
// what it makes of the answers, and how it behaves when a device misbehaves.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "hlapi/clock.h"
#include "hlapi/communication/ipapi_protocol.h"
#include "hlapi/communication/keep_open.h"
#include "hlapi/hlapi_config.h"
#include "hlapi/kvdm/register_helper.h"
#include "hlapi/log.h"
#include "sim/simulator.h"
#include "tests/support/sim_scenario.h"

using namespace hlapi;
using kvst::sim::Faults;
using kvst::sim::ReceivedFrame;
namespace scenario = kvst::testing::scenario;

namespace {

// The same key goes into the scenario and is the default of connect(), so a plain connect()
// matches the simulated device. It is also the text that the log test searches for.
const std::string kKey = "0123456789abcdef";
constexpr double kScale = 0.1;  // 5 s of protocol time-out take 500 ms

// Throws on an unknown mnemonic, so that a misspelt name fails the test with that name in the
// message instead of dereferencing a null pointer.
const Register& reg(const char* mnemonic) {
    const Register* r = RegisterHelper::registerLookup(mnemonic);
    if (!r) throw std::runtime_error(std::string("no register ") + mnemonic);
    return *r;
}

// One master on its own loopback address with an ephemeral port, a ring of three units
// (addresses 1, 2, 3; hardware ids 10-20-31 ...), and a library configuration that points at it.
class IpapiSim : public ::testing::Test {
protected:
    void SetUp() override {
        Value units = Value::array();
        for (int n = 1; n <= 3; ++n)
            units.push_back(scenario::unit("mpdu", n, "10-20-3" + std::to_string(n)));
        const Value ring = scenario::Master(address(), units).ipapi(kKey);
        sim = std::make_unique<kvst::sim::Simulator>(Value{{"masters", {ring}}});
        sim->start();
        configDir = std::filesystem::temp_directory_path() /
                    ("kvst-ipapi-e2e-" + std::to_string(::getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(configDir);
        config = std::make_unique<HLAPI>(configDir.string());
        config->writeConfig({{"ipapi_port", master().ipapiPort()}, {"ipapi_timeout", 5}});
    }
    void TearDown() override {
        protocol.reset();
        sim->stop();
        std::filesystem::remove_all(configDir);
    }

    virtual std::string address() const { return "127.0.0.31"; }
    kvst::sim::Master& master() const { return sim->master(0); }
    // Dereferences the lookup without a check, so the address must be on the ring at the time of
    // the call. After a successful address change the unit is found under its new number.
    kvst::sim::UnitState& unit(uint16_t address) const { return *master().unitForAddress(address); }

    // Constructing the protocol runs the session test, whose outcome is left in conn. The frames
    // of that test are cleared afterwards, so requests() starts with what the test itself sends. A
    // second call replaces the object, and a reference from an earlier call must not be used any
    // more.
    IPAPIProtocol& connect(const std::string& key = kKey) {
        protocol = std::make_unique<IPAPIProtocol>(config.get(), address(), Value{{"ipapi_key", key}});
        master().clearReceived();
        return *protocol;
    }
    // Changes a copy of the current faults and stores it back, so switches set by an earlier call
    // stay on until a test turns them off or stores a fresh Faults.
    void setFaults(const std::function<void(kvst::sim::IpapiFaults&)>& change) {
        Faults f = master().faults();
        change(f.ipapi);
        master().setFaults(f);
    }
    // The requests the master received, as (command, start, length).
    std::vector<std::tuple<int, int, int>> requests() const {
        std::vector<std::tuple<int, int, int>> out;
        // A frame without a start or a length shows up as -1 in that place, which no expected
        // register request contains.
        for (const ReceivedFrame& f : master().receivedFrames())
            out.emplace_back(f.command, f.start.value_or(-1), f.length.value_or(-1));
        return out;
    }

    // Declared first and therefore destroyed last: the scaled clock is still in force while the
    // protocol, the configuration and the simulator are torn down.
    ScopedClockScale scale{kScale};
    std::unique_ptr<kvst::sim::Simulator> sim;
    std::filesystem::path configDir;
    std::unique_ptr<HLAPI> config;
    std::unique_ptr<IPAPIProtocol> protocol;
};

using T3 = std::tuple<int, int, int>;

}  // namespace

// Three session tests: matching keys, a client with another key, and a device made to use a wrong
// key. The last two must look the same to the caller, with conn false and no exception.
TEST_F(IpapiSim, SessionTestWithTheRightKeyAndAnotherOne) {
    EXPECT_TRUE(connect().conn);
    // The session test closes its connection again; a successful test does not leave the session
    // open.
    EXPECT_FALSE(protocol->isOpen());
    EXPECT_FALSE(connect("fedcba9876543210").conn);  // the device's answer fails the prefix test
    setFaults([](auto& f) { f.wrongKey = true; });
    EXPECT_FALSE(connect().conn);
}

TEST_F(IpapiSim, SessionTestOnASilentDeviceTimesOut) {
    setFaults([](auto& f) { f.noReply = true; });
    // The capture has to exist before connect(), because the message is logged while the protocol
    // object is being constructed.
    LogCapture log;
    EXPECT_FALSE(connect().conn);
    EXPECT_TRUE(log.contains("Connection timed out: " + address() + "."));
}

// The request goes to address 0 and is answered with the value of unit 1, the first of the ring.
// The result must be a bare integer, not a list with one element.
TEST_F(IpapiSim, SingleRegisterGivesOneValueNotASequence) {
    IPAPIProtocol& p = connect();
    IPAPIResult r = p.readRegister(reg("idfwvs"), 0);
    ASSERT_TRUE(r.isOk());
    EXPECT_EQ(r.value, (Value{{"idfwvs", unit(1).value("idfwvs")}}));
    EXPECT_TRUE(r.value["idfwvs"].is_number_integer());
    EXPECT_EQ(requests(), (std::vector<T3>{{0x01, 102, 2}}));
    // The frame itself carries 0: the client does not replace it with the address of the first
    // unit.
    EXPECT_EQ(master().receivedFrames()[0].unit, 0);
}

// 255 elements of two bytes make 510 bytes, fetched as 12 and then 498. The second request starts
// at 40200 + 12 = 40212, so the parts join without gap or overlap.
TEST_F(IpapiSim, LargeRegisterIsReadInTwoRequests) {
    IPAPIProtocol& p = connect();
    IPAPIResult r = p.readRegister(reg("hounad"), 1);
    ASSERT_TRUE(r.isOk());
    EXPECT_EQ(requests(), (std::vector<T3>{{0x01, 40200, 12}, {0x01, 40212, 498}}));
    ASSERT_EQ(r.value["hounad"].size(), 255u);
    // The three addresses of the ring fill the first elements and the fourth is already 0, which
    // would show a shift or a wrong byte order in the joined data.
    EXPECT_EQ(r.value["hounad"][0], 1);
    EXPECT_EQ(r.value["hounad"][1], 2);
    EXPECT_EQ(r.value["hounad"][2], 3);
    EXPECT_EQ(r.value["hounad"][3], 0);
}

// 54 values of two bytes do not fit the 54 bytes of one layer. Commands 0x01 and 0x02 read the
// same start address, each giving 27 values, and the result is one list in layer order.
TEST_F(IpapiSim, ExtensionRegisterIsReadInBothLayers) {
    Value amps = Value::array();
    // Each value differs from the others, so swapped layers or a layer read twice would fail the
    // comparison.
    for (int n = 0; n < 54; ++n) amps.push_back(n + 0.5);
    unit(2).setValue("stomcm", amps);
    IPAPIProtocol& p = connect();
    IPAPIResult r = p.readRegister(reg("stomcm"), 2);
    ASSERT_TRUE(r.isOk());
    EXPECT_EQ(requests(), (std::vector<T3>{{0x01, 1068, 54}, {0x02, 1068, 54}}));
    EXPECT_EQ(r.value["stomcm"], amps);
}

// Here an element takes one byte, so 27 of the 54 ratios go out with 0x10 and the other 27 with
// 0x11, both at 1122. If the first write is refused, the second is not sent.
TEST_F(IpapiSim, ExtensionRegisterIsWrittenInBothLayersAndANakStopsTheSecond) {
    Value ratios = Value::array();
    for (int n = 0; n < 54; ++n) ratios.push_back(n + 1);
    IPAPIProtocol& p = connect();
    IPAPIResult r = p.writeRegister(reg("stomct"), 3, ratios);
    ASSERT_TRUE(r.isOk());
    EXPECT_EQ(r.value, true);
    EXPECT_EQ(requests(), (std::vector<T3>{{0x10, 1122, 27}, {0x11, 1122, 27}}));
    EXPECT_EQ(unit(3).value("stomct"), ratios);

    // Forgets the two frames of the successful write, so that the list checked below holds just
    // the refused attempt.
    master().clearReceived();
    setFaults([](auto& f) {
        f.nakEverything = true;
        f.remaining = 1;
    });
    Value other = Value::array();
    for (int n = 0; n < 54; ++n) other.push_back(7);
    r = p.writeRegister(reg("stomct"), 3, other);
    EXPECT_TRUE(r.isRefused());
    EXPECT_EQ(r.value, false);
    EXPECT_EQ(requests(), (std::vector<T3>{{0x10, 1122, 27}}));
}

TEST_F(IpapiSim, DecimalValuesTravelAsHundredthsOrTenths) {
    IPAPIProtocol& p = connect();
    ASSERT_TRUE(p.writeRegister(reg("stnmcm"), 1, 12.34).isOk());
    ASSERT_TRUE(p.writeRegister(reg("strmcm"), 1, 400).isOk());
    auto frames = master().receivedFrames();
    ASSERT_EQ(frames.size(), 2u);
    // 12.34 becomes 1234 hundredths, which is 0x04D2, sent with the low byte first.
    EXPECT_EQ(frames[0].data, (kvst::sim::Bytes{0xD2, 0x04}));
    // 400 becomes 4000 tenths on top of 32767, that is 36767 or 0x8F9F. In hundredths it would be
    // 40000, beyond the 32767 that this form leaves for them.
    EXPECT_EQ(frames[1].data, (kvst::sim::Bytes{0x9F, 0x8F}));
    EXPECT_EQ(p.readRegister(reg("stnmcm"), 1).value["stnmcm"], 12.34);
    EXPECT_EQ(p.readRegister(reg("strmcm"), 1).value["strmcm"], 400.0);
}

// One request for 81 bytes from address 100 covers the whole group, and the client cuts its 11
// registers out of the single reply. Mixed types are compared to show that the offsets are right.
TEST_F(IpapiSim, IdentificationGroupIsOneRead) {
    IPAPIProtocol& p = connect();
    IPAPIResult r = p.readGroup({}, "identification", 2);
    ASSERT_TRUE(r.isOk());
    EXPECT_EQ(requests(), (std::vector<T3>{{0x01, 100, 81}}));
    ASSERT_EQ(r.value.size(), 11u);
    // The hardware id of the unit at address 2, as three numbers instead of the text 10-20-32.
    EXPECT_EQ(r.value["idchip"], (Value{10, 20, 32}));
    EXPECT_EQ(r.value["idaddr"], 2);
    EXPECT_EQ(r.value["idfwvs"], unit(2).value("idfwvs"));
    EXPECT_EQ(r.value["idmaca"], unit(2).value("idmaca"));
    EXPECT_EQ(r.value["idsnbr"], unit(2).value("idsnbr"));
}

// The block of 485 bytes from address 1000 is read once per layer. It includes the extension
// registers at 1068 and 1122, whose 54 elements must be put together from both replies, while the
// other registers keep their own size.
TEST_F(IpapiSim, SettingsGroupOverBothLayers) {
    Value names = Value::array();
    for (int n = 1; n <= 54; ++n) names.push_back("out" + std::to_string(n));
    unit(1).setValue("stolnm", names);
    unit(1).setValue("stdvnm", "rack 7");
    IPAPIProtocol& p = connect();
    IPAPIResult r = p.readGroup({}, "settings", 1);
    ASSERT_TRUE(r.isOk());
    EXPECT_EQ(requests(), (std::vector<T3>{{0x01, 1000, 485}, {0x02, 1000, 485}}));
    EXPECT_EQ(r.value.size(), 26u);
    for (const Register* row : RegisterHelper::groupRegisters("settings")) {
        SCOPED_TRACE(row->Mnemonic);
        // Tested before Repeats, because an extension register has 54 elements over both layers,
        // whatever its Repeats says.
        if (row->Extension) {
            EXPECT_EQ(r.value[row->Mnemonic].size(), 54u);
        } else if (row->Repeats > 1) {
            EXPECT_EQ(r.value[row->Mnemonic].size(), row->Repeats);
        }
    }
    EXPECT_EQ(r.value["stolnm"], names);
    EXPECT_EQ(r.value["stdvnm"], "rack 7");
}

// A sequence for a one-element register would run over the registers behind it.
TEST_F(IpapiSim, SequenceForASingleElementRegisterIsRefusedBeforeSending) {
    // Kept as a witness: if the three values for stpkdr were written anyway, a change in this
    // other register could show it.
    const Value before = unit(1).value("strsal");
    IPAPIProtocol& p = connect();
    LogCapture log;
    IPAPIResult r = p.writeRegister(reg("stpkdr"), 1, Value{1, 2, 3});
    EXPECT_TRUE(r.isFailed());
    EXPECT_TRUE(log.contains("Datatype error stpkdr"));
    EXPECT_TRUE(master().receivedFrames().empty());
    EXPECT_EQ(unit(1).value("strsal"), before);
    // More elements than an extension register holds in both layers: refused as well.
    EXPECT_TRUE(p.writeRegister(reg("stomct"), 1, Value(std::vector<int>(55, 1))).isFailed());
    EXPECT_TRUE(p.writeRegister(reg("stpkdr"), 1, Value{9}).isOk());  // one element is fine
    EXPECT_EQ(unit(1).value("stpkdr"), 9);
}

TEST_F(IpapiSim, ClosedPortFailsAndTheNextOperationConnectsAfresh) {
    IPAPIProtocol& p = connect();
    const uint16_t good = p.port;
    // Finds a port on which nobody listens: binding with port 0 lets the system pick a free one,
    // its number is read back, and the socket is closed without ever listening.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, address().c_str(), &addr.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    ::close(fd);
    p.port = ntohs(addr.sin_port);
    // Opening the socket directly throws, whereas readRegister below turns the same error into a
    // Failed result.
    EXPECT_THROW(p.open_socket(), SocketError);
    EXPECT_FALSE(p.isOpen());
    EXPECT_TRUE(p.readRegister(reg("idfwvs"), 0).isFailed());
    EXPECT_FALSE(p.isOpen());

    p.port = good;
    // Counted after the failed attempts, so the difference below comes from the two reads alone.
    const size_t connections = master().connectionCount();
    EXPECT_TRUE(p.readRegister(reg("idfwvs"), 0).isOk());
    EXPECT_TRUE(p.readRegister(reg("idkvdm"), 0).isOk());
    EXPECT_EQ(master().connectionCount(), connections + 2);  // one connection per operation
    EXPECT_FALSE(p.isOpen());
}

TEST_F(IpapiSim, ScopedUseHoldsOneConnectionAndClosesOnEveryExit) {
    IPAPIProtocol& p = connect();
    const size_t connections = master().connectionCount();
    try {
        // The scope object holds the connection, so the two reads to different units share it
        // instead of opening one each.
        auto scope = p.enter();
        EXPECT_TRUE(p.isOpen());
        EXPECT_TRUE(p.readRegister(reg("idfwvs"), 1).isOk());
        EXPECT_TRUE(p.readRegister(reg("idkvdm"), 2).isOk());
        EXPECT_TRUE(p.isOpen());
        // Unwinding destroys the scope before the handler runs, and that must close the connection
        // on this path too.
        throw std::runtime_error("leaving early");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(p.isOpen());
    EXPECT_EQ(master().connectionCount(), connections + 1);
}

// The TCP connection each request the master received came on, in order.
std::vector<size_t> connectionsOf(const kvst::sim::Master& m) {
    std::vector<size_t> out;
    for (const ReceivedFrame& f : m.receivedFrames()) out.push_back(f.connection);
    return out;
}

TEST_F(IpapiSim, AHoldKeepsOneConnectionForAllItsReadsAndClosesItAtItsEnd) {
    IPAPIProtocol& p = connect();
    {
        KeepOpen hold(&p);
        EXPECT_FALSE(p.isOpen());  // opened by the first read, not by the hold
        EXPECT_TRUE(p.readGroup({}, "identification", 1).isOk());
        EXPECT_TRUE(p.readGroup({}, "settings", 1).isOk());  // both layers
        EXPECT_TRUE(p.readGroup({}, "identification", 2).isOk());
        IPAPIResult r = p.readRegister(reg("hounad"), 3);  // two requests
        ASSERT_TRUE(r.isOk());
        EXPECT_EQ(r.value["hounad"].size(), 255u);
        EXPECT_TRUE(p.isOpen());
        {
            KeepOpen inner(&p);  // holds nest: the inner end keeps what the outer holds
        }
        EXPECT_TRUE(p.isOpen());
    }
    EXPECT_FALSE(p.isOpen());
    const auto during = connectionsOf(master());
    ASSERT_EQ(during.size(), 6u);
    EXPECT_EQ(std::count(during.begin(), during.end(), during.front()), 6);

    // Without a hold every operation has a connection of its own again.
    master().clearReceived();
    EXPECT_TRUE(p.readRegister(reg("idfwvs"), 1).isOk());
    EXPECT_TRUE(p.readRegister(reg("idfwvs"), 2).isOk());
    const auto after = connectionsOf(master());
    ASSERT_EQ(after.size(), 2u);
    EXPECT_NE(after[0], during.front());
    EXPECT_NE(after[0], after[1]);
    EXPECT_FALSE(p.isOpen());
}

TEST_F(IpapiSim, AKeptConnectionOutOfStepIsNeverUsedAgain) {
    // A reply that comes after its time-out must not be taken for the answer to the next
    // request: the connection it would arrive on is closed, and the next read opens another.
    IPAPIProtocol& p = connect();
    p.timeout = 5;  // 0.5 s real
    KeepOpen hold(&p);
    EXPECT_TRUE(p.readRegister(reg("stdvnm"), 1).isOk());
    setFaults([](auto& f) { f.latency = 20; });  // the idfwvs answer comes 1.5 s too late
    EXPECT_TRUE(p.readRegister(reg("idfwvs"), 1).isFailed());
    EXPECT_FALSE(p.isOpen());
    setFaults([](auto& f) { f.latency = 0; });
    IPAPIResult r = p.readRegister(reg("stdvnm"), 2);
    ASSERT_TRUE(r.isOk());
    EXPECT_EQ(r.value, (Value{{"stdvnm", unit(2).value("stdvnm")}}));
    const auto connections = connectionsOf(master());
    ASSERT_EQ(connections.size(), 3u);
    EXPECT_EQ(connections[0], connections[1]);
    EXPECT_NE(connections[1], connections[2]);

    // A NAK is an answer in step: the connection goes on.
    master().clearReceived();
    setFaults([](auto& f) {
        f.nakEverything = true;
        f.remaining = 1;
    });
    EXPECT_TRUE(p.readRegister(reg("idfwvs"), 1).isFailed());
    EXPECT_TRUE(p.readRegister(reg("idfwvs"), 1).isOk());
    const auto nak = connectionsOf(master());
    ASSERT_EQ(nak.size(), 2u);
    EXPECT_EQ(nak[0], nak[1]);
}

TEST_F(IpapiSim, AKeptConnectionTheMasterClosedIsReplacedBeforeUse) {
    IPAPIProtocol& p = connect();
    KeepOpen hold(&p);
    setFaults([](auto& f) {
        f.closeAfterReply = true;
        f.remaining = 1;
    });
    EXPECT_TRUE(p.readRegister(reg("idfwvs"), 1).isOk());
    EXPECT_TRUE(p.isOpen());
    // The master has shut the connection down before the next read comes.
    for (int i = 0; i < 1000 && master().openConnections() > 0; ++i) ::usleep(10000);
    ASSERT_EQ(master().openConnections(), 0u);
    IPAPIResult r = p.readRegister(reg("idfwvs"), 2);
    ASSERT_TRUE(r.isOk());
    const auto connections = connectionsOf(master());
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_NE(connections[0], connections[1]);
}

// The client has to search the stream for the magic instead of expecting it at the first byte, and
// must not lose it when it arrives in two pieces.
TEST_F(IpapiSim, BytesBeforeTheMagicAndASplitMagicAreSkipped) {
    IPAPIProtocol& p = connect();
    setFaults([](auto& f) { f.garbageBeforeMagic = true; });
    EXPECT_TRUE(p.readRegister(reg("idfwvs"), 1).isOk());
    setFaults([](auto& f) {
        f.garbageBeforeMagic = false;
        f.splitMagic = true;
    });
    EXPECT_TRUE(p.readRegister(reg("idfwvs"), 1).isOk());
    // Both disturbances at once, with a register that takes two requests, so the search must
    // succeed twice on one connection.
    setFaults([](auto& f) {
        f.garbageBeforeMagic = true;
        f.splitMagic = true;
    });
    IPAPIResult r = p.readRegister(reg("hounad"), 1);
    ASSERT_TRUE(r.isOk());
    EXPECT_EQ(r.value["hounad"].size(), 255u);
}

TEST_F(IpapiSim, BroadcastScanCollectsEveryUnitInRingOrder) {
    IPAPIProtocol& p = connect();
    const double scanTimeout = 5;
    // The scan and the read after it share this connection, which is what lets the last check see
    // a time-out left behind by the scan.
    auto scope = p.enter();
    Frame scan;
    scan.set(FieldKind::COMMAND, CMD_BRSCAN);
    scan.Fields = ScanFields;
    const double started = sysclock().now();
    std::vector<Frame> frames = p.broadcast_frame(scan, scanTimeout);
    EXPECT_GE(sysclock().now() - started, scanTimeout);  // only silence ends the collection
    // A fatal check, because the loop below indexes three frames and would run past the end of a
    // shorter list.
    ASSERT_EQ(frames.size(), 3u);
    for (int n = 0; n < 3; ++n) {
        EXPECT_TRUE(frames[n].isAck());
        EXPECT_EQ(frames[n].get(FieldKind::UNITADDRESS), n + 1u);
        EXPECT_EQ(frames[n].hardwareId(), "10-20-3" + std::to_string(n + 1));
    }
    // The connection's own time-out is back: a normal read still works on it.
    EXPECT_TRUE(p.readRegister(reg("idfwvs"), 1).isOk());
}

// A new time-out applies to connections opened afterwards, not to the one in use.
TEST_F(IpapiSim, AnOpenConnectionKeepsItsTimeOut) {
    IPAPIProtocol& p = connect();
    auto scope = p.enter();
    // Set after the connection was opened. If it took effect at once, the silent read below would
    // end after 0.5 s instead of the configured 5 s.
    p.timeout = 0.5;
    setFaults([](auto& f) { f.noReply = true; });
    const double started = sysclock().now();
    EXPECT_TRUE(p.readRegister(reg("idfwvs"), 1).isFailed());
    EXPECT_GE(sysclock().now() - started, 5.0);
    EXPECT_TRUE(p.isOpen());  // a scoped connection stays open after a failed exchange
}

// The hardware id selects the unit, as text or as three numbers, and the moves build on one
// another: 2 becomes 12, 3 becomes 13 and 1 becomes 11. Each success is checked on the simulated
// unit as well as in the answer.
TEST_F(IpapiSim, SetUnitAddress) {
    IPAPIProtocol& p = connect();
    EXPECT_EQ(p.setUnitAddress("10-20-32", 12).value, true);
    EXPECT_EQ(unit(12).hardwareId(), "10-20-32");
    EXPECT_EQ(p.setUnitAddress(Value{10, 20, 33}, 13).value, true);
    EXPECT_EQ(unit(13).hardwareId(), "10-20-33");
    EXPECT_TRUE(p.setUnitAddress("9-9-9", 14).isRefused());  // no such unit: NAK
    // A unit that takes the address without answering: the time-out counts as success.
    setFaults([](auto& f) { f.noReplyToSetAddress = true; });
    EXPECT_EQ(p.setUnitAddress("10-20-31", 11).value, true);
    EXPECT_EQ(unit(11).hardwareId(), "10-20-31");
    EXPECT_FALSE(p.isOpen());
    // The silence is switched off again, because a time-out counts as success here and would hide
    // the refusal that the wrong key must cause.
    setFaults([](auto& f) {
        f.noReplyToSetAddress = false;
        f.wrongKey = true;
    });
    EXPECT_TRUE(p.setUnitAddress("10-20-31", 21).isRefused());
    // A refused connection is not swallowed.
    sim->stop();
    EXPECT_THROW(p.setUnitAddress("10-20-31", 22), SocketError);
}

// The outcome table of the register operations, one device misbehaviour per row.
TEST_F(IpapiSim, FailureOutcomes) {
    using K = IPAPIResult::Kind;
    // One misbehaviour with the outcome expected from a register read, a group read and a write. A
    // NAK makes a write Refused but a read Failed, since a read then has no value to give; the
    // other-key row behaves alike.
    struct Row {
        const char* name;
        std::function<void(kvst::sim::IpapiFaults&)> fault;
        K read, group, write;
        // Replies that come must never miss their time-out on a loaded machine; only a unit that
        // stays silent pays for its time-out, so only its row has a short one.
        double timeout = 60;
    };
    const std::vector<Row> rows = {
        {"NAK", [](auto& f) { f.nakEverything = true; }, K::Failed, K::Failed, K::Refused},
        {"no reply", [](auto& f) { f.noReply = true; }, K::Failed, K::Failed, K::Failed, 5},
        {"another key", [](auto& f) { f.wrongKey = true; }, K::Failed, K::Failed, K::Refused},
        {"closed mid-message", [](auto& f) { f.closeMidMessage = true; }, K::Failed, K::Failed, K::Failed},
        {"truncated frame", [](auto& f) { f.truncatedFrame = true; }, K::Failed, K::Failed, K::Failed},
        {"length below 8", [](auto& f) { f.shortLength = true; }, K::Failed, K::Failed, K::Failed},
        {"length beyond the data", [](auto& f) { f.overLength = true; }, K::Failed, K::Failed, K::Failed},
        {"noise only", [](auto& f) { f.garbageReply = true; }, K::Failed, K::Failed, K::Failed},
    };
    IPAPIProtocol& p = connect();
    p.timeout = 60;
    // A unit address nobody on the ring has: the master answers with a NAK.
    EXPECT_TRUE(p.readRegister(reg("idfwvs"), 99).isFailed());
    EXPECT_TRUE(p.writeRegister(reg("stpkdr"), 99, 30).isRefused());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Starts from no faults, because setFaults() would otherwise add this row's fault to that
        // of the row before.
        master().setFaults(Faults{});
        setFaults(row.fault);
        // Takes effect at once: there is no scope here, so each operation opens its own connection
        // with the new time-out. For the silent unit, 5 s shrink to half a second per operation.
        p.timeout = row.timeout;
        EXPECT_EQ(p.readRegister(reg("idfwvs"), 1).kind, row.read);
        EXPECT_EQ(p.readGroup({}, "identification", 1).kind, row.group);
        EXPECT_EQ(p.writeRegister(reg("stpkdr"), 1, 30).kind, row.write);
        EXPECT_FALSE(p.isOpen());
    }
    // The device is fine again: nothing of the above sticks to the session.
    master().setFaults(Faults{});
    EXPECT_TRUE(p.readRegister(reg("idfwvs"), 1).isOk());
    // A refused connection: reads and writes give no value.
    sim->stop();
    EXPECT_TRUE(p.readRegister(reg("idfwvs"), 1).isFailed());
    EXPECT_TRUE(p.writeRegister(reg("stpkdr"), 1, 30).isFailed());
}

// A NAK is an answer but not a unit, so the scan must leave it out of its result and end with an
// empty list instead of an error.
TEST_F(IpapiSim, ANakOfTheBroadcastScanIsSkipped) {
    IPAPIProtocol& p = connect();
    setFaults([](auto& f) { f.nakBroadcastScan = true; });
    auto scope = p.enter();
    Frame scan;
    scan.set(FieldKind::COMMAND, CMD_BRSCAN);
    scan.Fields = ScanFields;
    EXPECT_TRUE(p.broadcast_frame(scan, 1).empty());
}

TEST_F(IpapiSim, TheKeyNeverReachesTheLog) {
    // Installed before connect(), so the lines of the session test are searched too. The calls
    // after it cover a read in two requests, a write in two layers, a group read and an address
    // change for a hardware id that is not on the ring.
    LogCapture log;
    IPAPIProtocol& p = connect();
    p.readRegister(reg("hounad"), 1);
    p.writeRegister(reg("stomct"), 1, Value(std::vector<int>(54, 2)));
    p.readGroup({}, "settings", 1);
    p.setUnitAddress("1-1-1", 3);
    for (const std::string& line : log.lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
}

// The same over IPv6 loopback.
class IpapiSimV6 : public IpapiSim {
protected:
    // SetUp() runs on the finished object and so gets this override. The simulated master and the
    // client both take their address from it, which moves the whole fixture to IPv6.
    std::string address() const override { return "::1"; }
};

TEST_F(IpapiSimV6, ReadsOverIPv6) {
    IPAPIProtocol& p = connect();
    EXPECT_TRUE(p.conn);
    EXPECT_EQ(p.family(), AddressFamily::IPv6);
    EXPECT_TRUE(p.readGroup({}, "identification", 3).isOk());
}
