#include "AcceptRace.h"

#include "Win32Compat.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

CAcceptRace::CAcceptRace(Hooks hooks) : hooks_(std::move(hooks))
{
    for (Slot& s : slots_)
        s.race = this;
}

CAcceptRace::~CAcceptRace() { Stop(); }

CAcceptRace::Source CAcceptRace::sourceOf(int fd)
{
    Source source{};
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0)
        return source;
    if (peer.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
        source[0] = 4;
        std::memcpy(&source[1], &v4.sin_addr, 4);
    } else if (peer.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            source[0] = 4;
            std::memcpy(&source[1], v6.sin6_addr.s6_addr + 12, 4);
        } else {
            source[0] = 6;
            std::memcpy(&source[1], v6.sin6_addr.s6_addr, 8);
        }
    }
    return source;
}

// A free slot, else a handshake is ended for the new one: the oldest of
// the source that holds the most slots (the new connection counted with
// its own). A peer that has not passed by the time the next ones come is
// not kept over them, and connectors that come back from one address each
// time they are ended push out their own, not a peer from elsewhere.
bool CAcceptRace::Add(int fd)
{
    const Source source = sourceOf(fd);
    Slot* slot = nullptr;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (!stopped_ && !won_) {
            for (Slot& s : slots_) {
                if (!s.running) {
                    slot = &s;
                    break;
                }
            }
            if (!slot) {
                auto held = [&](const Slot& of) {
                    int n = of.source == source;
                    for (const Slot& s : slots_)
                        n += s.source == of.source;
                    return n;
                };
                // The one holding the claim is answering: never that one.
                int most = 0;
                for (Slot& s : slots_) {
                    if (s.claimed)
                        continue;
                    const int n = held(s);
                    if (!slot || n > most || (n == most && s.order < slot->order)) {
                        slot = &s;
                        most = n;
                    }
                }
                slot->dropped = true;
                if (slot->fd >= 0)
                    shutdown(slot->fd, SHUT_RDWR);
            }
        }
    }
    if (!slot) {
        closesocket(fd);
        return false;
    }
    // The dropped handshake ends at once: its connection is shut down.
    reap(*slot);
    CNETBase* connection = hooks_.make();
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (stopped_ || won_ || !connection) {
            delete connection;
            closesocket(fd);
            return false;
        }
        slot->transport = connection;
        slot->fd = fd;
        slot->order = ++added_;
        slot->source = source;
        slot->first = added_ == 1;
        slot->dropped = false;
        slot->running = true;
    }
    if (hooks_.busy)
        hooks_.busy->fetch_add(1);
    if (!Create_Thread(slot->thread, run, slot)) {
        CloseHandle(slot->thread);
        slot->thread = nullptr;
        {
            std::lock_guard<std::mutex> hold(lock_);
            slot->running = false;
            slot->fd = -1;
        }
        if (hooks_.busy)
            hooks_.busy->fetch_sub(1);
        delete connection;
        slot->transport = nullptr;
        closesocket(fd);
        return false;
    }
    return true;
}

void* CAcceptRace::run(void* slot)
{
    auto* s = static_cast<Slot*>(slot);
    s->race->handshake(*s);
    return nullptr;
}

bool CAcceptRace::claim(Slot& slot)
{
    std::lock_guard<std::mutex> hold(lock_);
    if (stopped_ || won_ || claimed_ || slot.dropped)
        return false;
    claimed_ = true;
    slot.claimed = true;
    // From here on nobody shuts the connection down: it is the side's.
    slot.fd = -1;
    return true;
}

void CAcceptRace::handshake(Slot& slot)
{
    CNETBase* connection = slot.transport;
    int fd;
    bool first;
    {
        std::lock_guard<std::mutex> hold(lock_);
        fd = slot.fd;
        first = slot.first;
    }
    const bool passed = hooks_.handshake(connection, fd, first, [this, &slot] { return claim(slot); });
    bool claimed, won = false;
    {
        // Unclaimed, the connection is this thread's to close from here on.
        std::lock_guard<std::mutex> hold(lock_);
        slot.fd = -1;
        claimed = slot.claimed;
        slot.claimed = false;
        if (claimed) {
            won = passed;
            won_ = won_ || won;
            // A claim that did not end in a win is given back.
            claimed_ = won;
        }
        slot.running = false;
    }
    if (won && hooks_.won)
        hooks_.won();
    if (!claimed) {
        if (connection->GetfdPtr() != fd)
            closesocket(fd);
        connection->Close();
    }
    if (hooks_.busy)
        hooks_.busy->fetch_sub(1);
}

void CAcceptRace::reap(Slot& slot)
{
    if (slot.thread) {
        if (IsCurrentThread(slot.thread))
            return;
        WaitForSingleObject(slot.thread, PD45_INFINITE_WAIT);
        CloseHandle(slot.thread);
        slot.thread = nullptr;
    }
    delete slot.transport;
    slot.transport = nullptr;
}

bool CAcceptRace::Won()
{
    std::lock_guard<std::mutex> hold(lock_);
    return won_;
}

void CAcceptRace::Stop()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopped_ = true;
        for (Slot& s : slots_)
            if (s.running && s.fd >= 0)
                shutdown(s.fd, SHUT_RDWR);
    }
    for (Slot& s : slots_)
        reap(s);
}

bool pd45TakeOverConnection(CNETBase* into, CNETBase* from)
{
    if (!into || !from)
        return false;
    // A TLS session moves with its engine (and what the engine has read
    // ahead); the source keeps neither.
    if (void* engine = from->GetRealSslObject())
        return into->SetRealSslInfo(engine) == 0;
    const int fd = from->GetfdPtr();
    if (fd < 0)
        return false;
    into->Setfd(fd);
    from->Setfd(-1);
    return true;
}
