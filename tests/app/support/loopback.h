#pragma once
// The loopback range of one test file: 127.0.N.1 to 127.0.N.254, N unique in the tree, so that
// test files running at once never meet on an address and port (the simulator's masters listen
// on the real ports, 7783 and 80 style). Pick N by grepping tests/ and bench/ for "127.0." and
// "LoopbackRange"; test_harness checks that no two files share one.
//
//   constexpr kvst::apptest::LoopbackRange RANGE(N);
//   RANGE.address(11)   // "127.0.N.11"
//   RANGE.network()     // "127.0.N.0/24"
#include <QString>

#include <string>

namespace kvst::apptest {

class LoopbackRange {
public:
    explicit constexpr LoopbackRange(int n) : n_(n) {}

    int n() const { return n_; }
    QString address(int host) const { return QStringLiteral("127.0.%1.%2").arg(n_).arg(host); }
    std::string host(int host) const { return address(host).toStdString(); }
    QString network() const { return QStringLiteral("127.0.%1.0/24").arg(n_); }
    QString wildcard() const { return QStringLiteral("127.0.%1.*").arg(n_); }

private:
    int n_;
};

}  // namespace kvst::apptest
