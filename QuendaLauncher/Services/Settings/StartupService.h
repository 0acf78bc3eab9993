#pragma once
// The launcher's start-on-boot switch. The launcher does not start with the session on this
// system: the switch always reads off and turning it on or off changes nothing (no autostart
// entry is written). The start-up sequence relies on that when it resets the setting.

namespace QuendaLauncher {

class IStartupService {
public:
    virtual ~IStartupService() = default;

    virtual bool IsEnabled() const = 0;
    virtual void Enable() = 0;
    virtual void Disable() = 0;
};

class StartupService final : public IStartupService {
public:
    bool IsEnabled() const override { return false; }
    void Enable() override {}
    void Disable() override {}
};

}  // namespace QuendaLauncher
