// SIGTERM, SIGINT and SIGHUP reach the event loop as a signal of the application, and only loopback
// addresses are taken for the stand-in chat service.
#include "app/LoopbackEndpoint.h"
#include "app/SignalHandling.h"

#include "support/Harness.h"

#include <csignal>
#include <gtest/gtest.h>
#include <vector>

using talvora::test::waitUntil;

// The first TerminationSignals built in the process installs the handlers and reports it; while it
// lives, a further instance installs nothing and reports false.
TEST(TerminationSignals, TermIntAndHangupArriveInTheEventLoop) {
    talvora::TerminationSignals termination;
    ASSERT_TRUE(termination.isInstalled());
    talvora::TerminationSignals second; // one set of handlers per process
    EXPECT_FALSE(second.isInstalled());
    std::vector<int> got;
    // The handler is entered synchronously by raise, but terminationRequested is emitted from the
    // event loop, so the slot only runs while waitUntil spins that loop.
    QObject::connect(&termination, &talvora::TerminationSignals::terminationRequested,
                     [&](int s) { got.push_back(s); });
    ::raise(SIGTERM);
    ::raise(SIGINT);
    ::raise(SIGHUP);
    // All three raises happen before the loop runs at all, so this waits for the three deferred
    // emissions; the equality below then checks that they keep the order in which the signals were
    // raised.
    ASSERT_TRUE(waitUntil([&] { return got.size() == 3; }));
    EXPECT_EQ(got, (std::vector<int>{SIGTERM, SIGINT, SIGHUP}));
}

// Started through nohup: closing the terminal does not end it, and the ignoring stays afterwards.
TEST(TerminationSignals, AHangupIgnoredAtTheStartStaysIgnored) {
    ::signal(SIGHUP, SIG_IGN);
    {
        talvora::TerminationSignals termination;
        ASSERT_TRUE(termination.isInstalled());
        std::vector<int> got;
        QObject::connect(&termination, &talvora::TerminationSignals::terminationRequested,
                         [&](int s) { got.push_back(s); });
        ::raise(SIGHUP);
        ::raise(SIGTERM);
        // SIGHUP was raised first, yet only SIGTERM should arrive, so the wait stops on the first
        // entry.
        ASSERT_TRUE(waitUntil([&] { return !got.empty(); }));
        // The extra 0.1 s lets a late SIGHUP emission land, so the check below would catch it.
        talvora::test::spinFor(0.1);
        EXPECT_EQ(got, (std::vector<int>{SIGTERM}));
    }
    // Read back after the object is destroyed: its teardown must leave SIG_IGN in place rather
    // than set the default.
    struct sigaction now {};
    ::sigaction(SIGHUP, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    ::signal(SIGHUP, SIG_DFL);
}

TEST(LoopbackEndpoint, OnlyPlainHttpOnThisMachineIsTaken) {
    struct Case {
        const char* address;
        bool taken;
    };
    for (const Case& c : {Case{"http://127.0.0.1:8080/openai", true}, Case{"http://localhost:1/openai", true},
                          Case{"http://[::1]:9000/openai", true}, Case{"http://127.3.4.5:80", true},
                          Case{"https://api.example.com/openai", false}, Case{"http://10.0.0.1:80/openai", false},
                          Case{"http://127.0.0.1.example.com/", false}, Case{"http://user:pw@127.0.0.1/", false},
                          Case{"file:///etc/passwd", false}, Case{"", false}}) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(talvora::isLoopbackHttpAddress(c.address), c.taken);
    }
    ::setenv(talvora::smartEditBaseURLVariable, "http://192.168.1.2/openai", 1);
    // loopbackEndpoint reads the named environment variable and gives a value that tests false
    // when the address there is not loopback.
    EXPECT_FALSE(talvora::loopbackEndpoint(talvora::smartEditBaseURLVariable));
    ::setenv(talvora::smartEditBaseURLVariable, "http://127.0.0.1:5/openai", 1);
    EXPECT_EQ(talvora::loopbackEndpoint(talvora::smartEditBaseURLVariable), "http://127.0.0.1:5/openai");
    ::unsetenv(talvora::smartEditBaseURLVariable);
}
