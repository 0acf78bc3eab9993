/*
 * Keeps factories by type and turns them into instances on request. Lookups take the lock, pick
 * registrations and pass them to Resolve, which returns a kept instance or runs the factory;
 * factories may call back into the registry on the same thread. Single instances are noted in the
 * order they were finished, and Dispose walks that order backwards.
 */
#include "QuendaLauncher/ServiceRegistry.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>

#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

ServiceNotRegisteredError::ServiceNotRegisteredError(const std::string& typeName)
    : InvalidOperationError("No service of type " + typeName + " has been registered.") {}

ServiceRegistry::~ServiceRegistry() {
    Dispose();
}

std::string ServiceRegistry::NameOf(const std::type_info& type) {
    int status = 0;
    // The demangled name is allocated with malloc, hence free as the deleter; on failure the raw
    // type name is used.
    std::unique_ptr<char, decltype(&std::free)> readable(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    return status == 0 && readable ? std::string(readable.get()) : std::string(type.name());
}

ServiceRegistry::Registration& ServiceRegistry::AddRegistration(std::type_index type, std::string name,
                                                                Lifetime kind,
                                                                std::function<Built(ServiceRegistry&)> make) {
    std::lock_guard lock(mutex_);
    ThrowIfDisposed();
    auto& slot = registrations_[type];
    slot.push_back(std::make_unique<Registration>(
        Registration{type, std::move(name), kind, std::move(make), {}, {}, false}));
    // The reference stays valid when the vector grows, because the vector holds pointers to the
    // registrations.
    return *slot.back();
}

void ServiceRegistry::ThrowIfDisposed() const {
    if (disposed_) {
        throw InvalidOperationError("The service registry has been disposed.");
    }
}

std::shared_ptr<void> ServiceRegistry::ResolveLatest(std::type_index type) {
    std::lock_guard lock(mutex_);
    ThrowIfDisposed();
    const auto found = registrations_.find(type);
    if (found == registrations_.end() || found->second.empty()) {
        return nullptr;
    }
    return Resolve(*found->second.back());
}

std::vector<std::shared_ptr<void>> ServiceRegistry::ResolveAll(std::type_index type) {
    std::lock_guard lock(mutex_);
    ThrowIfDisposed();
    std::vector<std::shared_ptr<void>> all;
    const auto found = registrations_.find(type);
    if (found != registrations_.end()) {
        for (const auto& registration : found->second) {
            all.push_back(Resolve(*registration));
        }
    }
    return all;
}

std::shared_ptr<void> ServiceRegistry::Resolve(Registration& registration) {
    if (registration.Instance) {
        return registration.Instance;
    }
    // The recursive lock lets the building thread back in, so a cycle such as A needs B needs A
    // would otherwise recurse without end.
    if (registration.Building) {
        throw InvalidOperationError("The service " + registration.Name + " needs itself to be built.");
    }
    registration.Building = true;
    // Clears the flag when the factory throws as well, so a later request can try again.
    struct Reset {
        bool& Flag;
        ~Reset() { Flag = false; }
    } reset{registration.Building};
    // Services the factory asks for are finished inside this call. If A asks for a single B that
    // is not yet built, made_ gets B and then A, and Dispose takes A first.
    Built built = registration.Make(*this);
    // Per-request and alias results are not kept, so their factory runs on each request.
    if (registration.Kind == Lifetime::Single) {
        registration.Instance = built.Instance;
        registration.DisposeInstance = std::move(built.Dispose);
        made_.push_back(&registration);
    }
    return std::move(built.Instance);
}

void ServiceRegistry::Dispose() {
    std::vector<Registration*> made;
    {
        std::lock_guard lock(mutex_);
        if (disposed_) {
            return;
        }
        // Set before anything is disposed, so that lookups made from a service's Dispose are
        // refused rather than building new instances.
        disposed_ = true;
        made.swap(made_);
    }
    // Outside the lock: a service's Dispose may wait for work that still asks the registry (and
    // is refused).
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        Registration& registration = **it;
        if (registration.DisposeInstance) {
            try {
                registration.DisposeInstance();
            } catch (const std::exception& failure) {
                Logger::Error("Disposing the service " + registration.Name + " failed", &failure);
            }
        }
        // The function holds a plain pointer to the instance, so it is dropped before the instance
        // is released.
        registration.DisposeInstance = nullptr;
        // The latest made goes first: its destructor may still use what it was built over.
        registration.Instance.reset();
    }
    // Instances given through AddInstance never enter made_; they are let go here, without a
    // Dispose call.
    std::lock_guard lock(mutex_);
    for (auto& [type, registrations] : registrations_) {
        for (auto& registration : registrations) {
            registration->Instance.reset();
        }
    }
}

}  // namespace QuendaLauncher
