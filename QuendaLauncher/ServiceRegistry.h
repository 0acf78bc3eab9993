#pragma once
// The launcher's service registry: the composition root registers every service once, at
// start-up, and the start-up sequence, windows and view models ask for them by type. A single
// service is built on its first request (from any thread: two threads at once get the one
// instance), a per-request one anew on every request; an existing instance is served as given.
// At exit the registry disposes what it built, the latest built first. Registrations are made
// before the first lookup and never change afterwards.

#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"

namespace QuendaLauncher {

// A required lookup of a type that nothing is registered for.
class ServiceNotRegisteredError : public InvalidOperationError {
public:
    explicit ServiceNotRegisteredError(const std::string& typeName);
    std::string_view TypeName() const override { return "ServiceNotRegisteredError"; }
};

class ServiceRegistry {
public:
    template <class T>
    using Factory = std::function<std::shared_ptr<T>(ServiceRegistry&)>;

    ServiceRegistry() = default;
    // Disposes what is still held.
    ~ServiceRegistry();
    ServiceRegistry(const ServiceRegistry&) = delete;
    ServiceRegistry& operator=(const ServiceRegistry&) = delete;

    // One instance for the registry's life, made by make on the first request. A failing make
    // fails that request and leaves nothing behind: the next request makes it again. When Impl
    // has Dispose(), the exit calls it.
    template <class Service, class Impl = Service>
    requires std::derived_from<Impl, Service>
    void AddSingle(std::type_identity_t<Factory<Impl>> make) {
        Add<Service>(Lifetime::Single, [make = std::move(make)](ServiceRegistry& registry) {
            std::shared_ptr<Impl> made = MakeChecked<Service>(make, registry);
            Built built{std::static_pointer_cast<void>(std::shared_ptr<Service>(made)), {}};
            if constexpr (requires(Impl & impl) { impl.Dispose(); }) {
                built.Dispose = [impl = made.get()] { impl->Dispose(); };
            }
            return built;
        });
    }

    // An instance made elsewhere, served as it is; the registry neither made nor disposes it.
    template <class Service>
    void AddInstance(std::shared_ptr<Service> instance) {
        if (!instance) {
            throw ArgumentError("An existing instance of " + NameOf(typeid(Service)) + " must not be null.",
                                "instance");
        }
        Add<Service>(Lifetime::Existing, {}).Instance = std::static_pointer_cast<void>(std::move(instance));
    }

    // A new instance on every request; the registry keeps none of them.
    template <class Service, class Impl = Service>
    requires std::derived_from<Impl, Service>
    void AddPerRequest(std::type_identity_t<Factory<Impl>> make) {
        Add<Service>(Lifetime::PerRequest, [make = std::move(make)](ServiceRegistry& registry) {
            std::shared_ptr<Service> made = MakeChecked<Service>(make, registry);
            return Built{std::static_pointer_cast<void>(std::move(made)), {}};
        });
    }

    // Service is answered by whatever a request for Source gives: one object under two types.
    template <class Service, class Source>
    requires std::derived_from<Source, Service>
    void AddAlias() {
        Add<Service>(Lifetime::Alias, [](ServiceRegistry& registry) {
            return Built{std::static_pointer_cast<void>(std::shared_ptr<Service>(registry.Get<Source>())),
                         {}};
        });
    }

    // The latest registration of Service; ServiceNotRegisteredError naming the type when there
    // is none, the factory's own failure when it fails.
    template <class Service>
    std::shared_ptr<Service> Get() {
        auto found = Find<Service>();
        if (!found) {
            throw ServiceNotRegisteredError(NameOf(typeid(Service)));
        }
        return found;
    }

    // As Get, but none when nothing is registered for Service.
    template <class Service>
    std::shared_ptr<Service> Find() {
        return std::static_pointer_cast<Service>(ResolveLatest(typeid(Service)));
    }

    // Every registration of Service, in registration order; empty when there is none.
    template <class Service>
    std::vector<std::shared_ptr<Service>> GetAll() {
        std::vector<std::shared_ptr<Service>> all;
        for (auto& instance : ResolveAll(typeid(Service))) {
            all.push_back(std::static_pointer_cast<Service>(std::move(instance)));
        }
        return all;
    }

    // Disposes the single instances the registry made, the latest made first, and lets go of
    // every instance it holds. A failing Dispose is logged and the rest go on. Lookups fail
    // afterwards; a second call does nothing.
    void Dispose();

    // The readable name of a type, as errors give it.
    static std::string NameOf(const std::type_info& type);

private:
    enum class Lifetime { Single, Existing, PerRequest, Alias };

    struct Built {
        std::shared_ptr<void> Instance;
        std::function<void()> Dispose;
    };

    struct Registration {
        std::type_index Type;
        std::string Name;
        Lifetime Kind;
        std::function<Built(ServiceRegistry&)> Make;
        // Single and existing instances once they are there.
        std::shared_ptr<void> Instance;
        std::function<void()> DisposeInstance;
        // Set while make runs, to refuse a registration that needs itself.
        bool Building = false;
    };

    // What make made; a factory that makes nothing fails the request.
    template <class Service, class Impl>
    static std::shared_ptr<Impl> MakeChecked(const Factory<Impl>& make, ServiceRegistry& registry) {
        std::shared_ptr<Impl> made = make(registry);
        if (!made) {
            throw InvalidOperationError("The factory of " + NameOf(typeid(Service)) + " made nothing.");
        }
        return made;
    }

    template <class Service>
    Registration& Add(Lifetime kind, std::function<Built(ServiceRegistry&)> make) {
        return AddRegistration(typeid(Service), NameOf(typeid(Service)), kind, std::move(make));
    }

    Registration& AddRegistration(std::type_index type, std::string name, Lifetime kind,
                                  std::function<Built(ServiceRegistry&)> make);
    std::shared_ptr<void> ResolveLatest(std::type_index type);
    std::vector<std::shared_ptr<void>> ResolveAll(std::type_index type);
    std::shared_ptr<void> Resolve(Registration& registration);
    void ThrowIfDisposed() const;

    // One lock for the whole registry, held while a single instance is made: a second thread
    // asking for it waits and then takes the instance made. Recursive because a factory asks
    // for the services it is built over.
    std::recursive_mutex mutex_;
    // Registration order, by type; each registration lives as long as the registry.
    std::map<std::type_index, std::vector<std::unique_ptr<Registration>>> registrations_;
    // The single instances made here, in the order they were made.
    std::vector<Registration*> made_;
    bool disposed_ = false;
};

}  // namespace QuendaLauncher
