// The connections a listener accepted shake hands side by side, each on a
// thread of its own, and the first to pass wins: connectors that say
// nothing, drip or stop halfway do not hold off the peer the listener
// waits for. Each handshake keeps the limits it has (its transport's, the
// side's reads); at most Slots run at once, and a connection accepted while
// all of them run ends the oldest handshake of the source address that
// holds the most of them (its connection is shut down), so a flood of
// connectors holds neither more threads nor more descriptors, and
// connectors from one address that open again whenever they are ended
// push out their own handshakes, not another address's.
//
// The accept thread owns the race: it hands each accepted descriptor to
// Add. A handshake whose connector has proven itself claims the race
// before it answers (one claim at a time): the side then moves the
// connection into its own transport (pd45TakeOverConnection) and answers
// there, so the connection is the side's before the connector can learn it
// was taken. Once that answer is out, the `won` hook settles the side and
// wakes the accept thread (it closes the listener); the accept thread ends
// the race with Stop, which ends the handshakes still running and joins
// their threads.
#pragma once

#include "NETBase.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

class CAcceptRace {
public:
    static constexpr int Slots = 4;

    // Called by a handshake once its connector has proven itself, before it
    // answers: true when this connection holds the race's claim (no other
    // can claim it while this one holds it, and the race neither shuts the
    // connection down nor closes it any more: it is the side's). False when
    // another holds or won it, or the race is stopped.
    using Claim = std::function<bool()>;

    struct Hooks {
        // A transport for one connector, set up as the side's own.
        std::function<CNETBase*()> make;
        // The side's whole handshake with the connector whose descriptor
        // `fd` is: hands `connection` the descriptor (Setfd, and the
        // transport's own handshake), reads and checks what the side
        // expects, claims and takes the connection over, then answers.
        // `first` for the first connection of the race. True when it
        // answered; false gives a claim back (the side has closed what it
        // took over) and the race goes on. Without a claim the race closes
        // the connection.
        std::function<bool(CNETBase* connection, int fd, bool first, const Claim& claim)> handshake;
        // Runs once, on the winning handshake's thread once it returned
        // true: settles the side and wakes the accept thread.
        std::function<void()> won;
        // Counts the handshakes under way, the winner's until its hook has
        // returned (optional).
        std::atomic<int>* busy = nullptr;
    };

    explicit CAcceptRace(Hooks hooks);
    // Stops the race.
    ~CAcceptRace();
    CAcceptRace(const CAcceptRace&) = delete;
    CAcceptRace& operator=(const CAcceptRace&) = delete;

    // Starts the handshake of an accepted descriptor, which the race owns
    // from then on (it is closed when the race is over, stopped or full
    // without a thread). False when no handshake was started.
    bool Add(int fd);
    // True once a handshake has won (its `won` hook may still run until
    // Stop has joined its thread).
    bool Won();
    // Ends every handshake still running (their connections are shut down,
    // except a claimed one's) and joins their threads; a later Add starts
    // nothing.
    void Stop();

private:
    // Where a connection comes from: its family and address (an IPv6
    // address's first 64 bits, the network one host is given; an IPv4
    // address mapped into IPv6 as IPv4). Zero when unknown.
    using Source = std::array<unsigned char, 9>;
    static Source sourceOf(int fd);

    struct Slot {
        CAcceptRace* race = nullptr;
        void* thread = nullptr;
        CNETBase* transport = nullptr;
        // The connection while its handshake may still be shut down (-1
        // once claimed, or once its thread has taken it back).
        int fd = -1;
        uint64_t order = 0;
        Source source{};
        bool first = false;
        bool running = false;
        // Ended for a newer connection: it cannot claim any more.
        bool dropped = false;
        bool claimed = false;
    };

    static void* run(void* slot);
    void handshake(Slot& slot);
    bool claim(Slot& slot);
    // Joins the slot's thread (not the caller's own) and frees what it
    // left.
    void reap(Slot& slot);

    Hooks hooks_;
    std::mutex lock_;
    Slot slots_[Slots];
    uint64_t added_ = 0;
    bool stopped_ = false;
    bool claimed_ = false;
    bool won_ = false;
};

// Moves the connection `from` holds (its descriptor, or its TLS session and
// descriptor) into `into`, which must be of the same kind and hold none.
// `from` is then only deleted, never closed (a real-TLS one still names the
// descriptor). False when nothing moved.
bool pd45TakeOverConnection(CNETBase* into, CNETBase* from);
