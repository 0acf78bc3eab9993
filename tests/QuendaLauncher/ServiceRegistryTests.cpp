/*
 * Pins down what a service registry does with factories, ready instances and aliases when it is
 * asked for a service by type. Each test builds its own registry, registers small local types and
 * looks at identity, order, counts or the exception that comes back. Factories receive the
 * registry itself, so one service can fetch another while it is being made; the tests for
 * self-reference and for disposal order rest on that. The recording types at the end write to a
 * shared log, which lets disposal and destruction be checked as two separate steps.
 */
#include "QuendaLauncher/ServiceRegistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"

namespace QuendaLauncher {
namespace {

class IGreeter {
public:
    virtual ~IGreeter() = default;
    virtual std::string Greet() const = 0;
};

class PlainGreeter final : public IGreeter {
public:
    std::string Greet() const override { return "plain"; }
};

class LoudGreeter final : public IGreeter {
public:
    std::string Greet() const override { return "loud"; }
};

// Stands for the main view model (one for the process) and a dialog's (one per window).
struct MainModel {};
struct DialogModel {};

// Its full name, with the enclosing namespaces, is searched for in an error text below, so
// renaming or moving it breaks that test.
struct NeverRegistered {};

TEST(ServiceRegistry, ASingleInstanceIsMadeOnceAndAPerRequestOneOnEveryRequest) {
    ServiceRegistry registry;
    int mainsMade = 0;
    registry.AddSingle<MainModel>([&](ServiceRegistry&) {
        ++mainsMade;
        return std::make_shared<MainModel>();
    });
    registry.AddPerRequest<DialogModel>([](ServiceRegistry&) { return std::make_shared<DialogModel>(); });

    EXPECT_EQ(mainsMade, 0);  // nothing is made before it is asked for
    EXPECT_EQ(registry.Get<MainModel>(), registry.Get<MainModel>());
    EXPECT_EQ(mainsMade, 1);
    // Both results stay held while they are compared; if the first were released, the second could
    // be allocated at the same address and look equal.
    const auto first = registry.Get<DialogModel>();
    const auto second = registry.Get<DialogModel>();
    EXPECT_NE(first, second);
}

TEST(ServiceRegistry, AnExistingInstanceAndAnAliasAreServedAsTheyAre) {
    ServiceRegistry registry;
    const auto given = std::make_shared<PlainGreeter>();
    registry.AddInstance<PlainGreeter>(given);
    registry.AddAlias<IGreeter, PlainGreeter>();
    EXPECT_EQ(registry.Get<PlainGreeter>(), given);
    // The cast gives the address of the interface part of the given object, so equality shows that
    // the alias made no second greeter.
    EXPECT_EQ(registry.Get<IGreeter>().get(), static_cast<IGreeter*>(given.get()));
}

TEST(ServiceRegistry, AllImplementationsComeInRegistrationOrderAndTheLatestAnswersOne) {
    ServiceRegistry registry;
    // The first type is the one asked for, the second the one made. Registering the same interface
    // twice adds to its list rather than replacing the earlier entry.
    registry.AddSingle<IGreeter, PlainGreeter>(
        [](ServiceRegistry&) { return std::make_shared<PlainGreeter>(); });
    registry.AddSingle<IGreeter, LoudGreeter>(
        [](ServiceRegistry&) { return std::make_shared<LoudGreeter>(); });

    std::vector<std::string> greetings;
    for (const auto& greeter : registry.GetAll<IGreeter>()) {
        greetings.push_back(greeter->Greet());
    }
    EXPECT_EQ(greetings, (std::vector<std::string>{"plain", "loud"}));
    EXPECT_EQ(registry.Get<IGreeter>()->Greet(), "loud");
    // Each is still one instance.
    EXPECT_EQ(registry.GetAll<IGreeter>()[0], registry.GetAll<IGreeter>()[0]);
    EXPECT_TRUE(registry.GetAll<NeverRegistered>().empty());
}

TEST(ServiceRegistry, ALookupOfAnUnregisteredServiceFailsNamingTheType) {
    ServiceRegistry registry;
    EXPECT_EQ(registry.Find<NeverRegistered>(), nullptr);
    // The text has to be examined, which EXPECT_THROW alone cannot do; an exception of another
    // type would leave the test and fail it.
    try {
        registry.Get<NeverRegistered>();
        FAIL() << "an unregistered service was served";
    } catch (const ServiceNotRegisteredError& failure) {
        EXPECT_NE(std::string(failure.what()).find("QuendaLauncher::(anonymous namespace)::NeverRegistered"),
                  std::string::npos)
            << failure.what();
    }
}

TEST(ServiceRegistry, TwoThreadsAskingAtOnceGetTheOneInstance) {
    // Rounds of threads let loose together; whichever comes first makes it, the others wait.
    for (int round = 0; round < 20; ++round) {
        ServiceRegistry registry;
        std::atomic<int> made{0};
        registry.AddSingle<MainModel>([&](ServiceRegistry&) {
            ++made;
            // Gives the other threads a chance to enter while the instance is still unfinished,
            // which makes a second creation more likely to show.
            std::this_thread::yield();
            return std::make_shared<MainModel>();
        });
        constexpr int Threads = 4;
        std::latch start(Threads);
        // Sized before the threads start: each one writes only its own slot, so no lock is needed.
        std::vector<std::shared_ptr<MainModel>> got(Threads);
        std::vector<std::jthread> threads;
        for (int i = 0; i < Threads; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                got[i] = registry.Get<MainModel>();
            });
        }
        // Destroying a jthread joins it, so every slot is filled before the checks read them.
        threads.clear();
        EXPECT_EQ(made.load(), 1);
        for (const auto& instance : got) {
            EXPECT_EQ(instance, got.front());
        }
    }
}

TEST(ServiceRegistry, AFailingFactoryFailsTheRequestAndTheNextRequestTriesAgain) {
    ServiceRegistry registry;
    int attempts = 0;
    registry.AddSingle<MainModel>([&](ServiceRegistry&) {
        if (++attempts == 1) {
            throw IoError("The settings folder is not there yet.");
        }
        return std::make_shared<MainModel>();
    });
    // The first call throws at attempt 1, the next succeeds at attempt 2, and the last is served
    // the kept instance, so the count stays at 2.
    EXPECT_THROW(registry.Get<MainModel>(), IoError);
    const auto made = registry.Get<MainModel>();
    EXPECT_NE(made, nullptr);
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(registry.Get<MainModel>(), made);
}

TEST(ServiceRegistry, AServiceThatNeedsItselfFailsInsteadOfRecursing) {
    ServiceRegistry registry;
    registry.AddSingle<MainModel>([](ServiceRegistry& self) {
        // Asks for the very instance being made; the failure passes out through this factory to
        // the outer request.
        self.Get<MainModel>();
        return std::make_shared<MainModel>();
    });
    EXPECT_THROW(registry.Get<MainModel>(), InvalidOperationError);
}

// Each records when it is disposed and when it goes (before what it holds goes).
struct Recorded {
    Recorded(std::string name, std::vector<std::string>& log) : Name(std::move(name)), Log(log) {}
    void Dispose() { Log.push_back("dispose " + Name); }
    // Called from the derived destructors because a base destructor runs only after the derived
    // members are gone: from there, "~store" would be logged before "~cache".
    void Gone() { Log.push_back("~" + Name); }
    std::string Name;
    std::vector<std::string>& Log;
};
struct Store : Recorded {
    explicit Store(std::vector<std::string>& log) : Recorded("store", log) {}
    ~Store() { Gone(); }
};
struct Cache : Recorded {
    Cache(std::shared_ptr<Store> store, std::vector<std::string>& log)
        : Recorded("cache", log), Over(std::move(store)) {}
    ~Cache() { Gone(); }
    std::shared_ptr<Store> Over;
};
struct Engine : Recorded {
    Engine(std::shared_ptr<Cache> cache, std::vector<std::string>& log)
        : Recorded("engine", log), Over(std::move(cache)) {}
    ~Engine() { Gone(); }
    std::shared_ptr<Cache> Over;
};
// Logs no destruction; a "dispose given" entry would be the only trace of the registry wrongly
// disposing it.
struct Given : Recorded {
    explicit Given(std::vector<std::string>& log) : Recorded("given", log) {}
};

TEST(ServiceRegistry, TheExitDisposesWhatItMadeLatestFirstAndLeavesGivenInstancesAlone) {
    // Declared first so that it outlives the objects that hold a reference to it.
    std::vector<std::string> log;
    auto given = std::make_shared<Given>(log);
    std::shared_ptr<Engine> keptByCaller;
    {
        ServiceRegistry registry;
        registry.AddInstance<Given>(given);
        registry.AddSingle<Store>([&](ServiceRegistry&) { return std::make_shared<Store>(log); });
        registry.AddSingle<Cache>(
            [&](ServiceRegistry& r) { return std::make_shared<Cache>(r.Get<Store>(), log); });
        registry.AddSingle<Engine>(
            [&](ServiceRegistry& r) { return std::make_shared<Engine>(r.Get<Cache>(), log); });
        // One request makes the whole chain: the engine's factory asks for the cache, whose
        // factory asks for the store. The store is finished first and the engine last, so disposal
        // runs engine, cache, store.
        keptByCaller = registry.Get<Engine>();
        registry.Get<Given>();

        registry.Dispose();
        EXPECT_EQ(log, (std::vector<std::string>{"dispose engine", "dispose cache", "dispose store"}));
        EXPECT_THROW(registry.Get<Store>(), InvalidOperationError);
        registry.Dispose();  // a second exit does nothing
    }
    // The registry is gone, yet nothing was destroyed: the caller's engine holds the cache, and
    // the cache holds the store.
    EXPECT_EQ(log.size(), 3u);
    keptByCaller.reset();
    EXPECT_EQ(log, (std::vector<std::string>{"dispose engine", "dispose cache", "dispose store", "~engine",
                                             "~cache", "~store"}));
    // Only this test's pointer is left, so the registry has let go of its share.
    EXPECT_EQ(given.use_count(), 1);
}

}  // namespace
}  // namespace QuendaLauncher
