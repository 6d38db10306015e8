#pragma once
// A hold on an IPAPI session's connections: while at least one hold lives, the register
// operations keep the connection they open for the next operation instead of closing it, so
// that a run of reads from the units of one master (a bulk read, an identification) costs one
// TCP connection rather than one per read. The session closes a kept connection when an
// exchange on it did not end in step (a time-out, a connection error, a reply cut short), so that
// a late reply can never be taken for the answer to a later request, and replaces one that the
// master closed or that holds bytes nobody asked for before using it. The last hold's end closes
// the connection.
//
// Used on the thread that uses the session; a hold must not outlive its session.
namespace hlapi {

class IPAPIProtocol;

class KeepOpen {
public:
    KeepOpen() = default;  // holds nothing
    explicit KeepOpen(IPAPIProtocol* session);
    ~KeepOpen();
    KeepOpen(KeepOpen&& other) noexcept;
    KeepOpen& operator=(KeepOpen&& other) noexcept;
    KeepOpen(const KeepOpen&) = delete;
    KeepOpen& operator=(const KeepOpen&) = delete;

    bool holding() const { return session_ != nullptr; }

private:
    void release() noexcept;
    IPAPIProtocol* session_ = nullptr;
};

}  // namespace hlapi
