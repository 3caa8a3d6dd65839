// udp-driver: one process per driver instance. Loads its configuration,
// determines its UDP port, connects to the message queue and runs the driver
// until SIGINT or SIGTERM. `--check` only checks the configuration and
// `--version` only prints the versions.
#include <cstdlib>
#include <string>
#include <vector>

#include "check.h"
#include "logger/logger.h"
#include "sdk/driver/app.h"
#include "sdk/driver/config.h"
#include "service/listen_port.h"
#include "service/script/script_settings.h"
#include "service/udp_driver.h"
#include "version.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto given = sdk::ParseFlags(args); given.ok()) {
    if (given->count("version") != 0 && given->at("version") == "true") {
      entry::PrintVersions();
      return 0;
    }
    if (given->count("check") != 0 && given->at("check") == "true") return entry::CheckConfiguration(args);
  }
  sdk::BlockTerminationSignals();
  sdk::LoadOrExit(argc, argv);
  service::ApplyScriptSettings(sdk::Cfg().Script, sdk::CfgLoader().file());

  const auto log = logger::Default().WithContext(logger::NewModuleContext(core::Context(), "启动驱动"));
  log.Infof("版本: {}", udp_driver::kVersion);
  auto port = service::ResolveListenPort(log, sdk::ProcessEnv, sdk::CfgLoader());
  if (!port.ok()) log.Exit(1);

  auto options = service::ReadServerOptions(sdk::CfgLoader());
  if (!options.ok()) {
    log.Errorf("{}", options.status().message());
    log.Exit(1);
  }

  auto app = sdk::NewApp();
  service::DriverSettings settings;
  settings.project = sdk::Cfg().Project;
  settings.group = [] { return sdk::Cfg().GroupID.Get(); };
  settings.timer_timeout = sdk::Cfg().Script.TimerTimeout;
  auto driver = service::NewUDPDriver(*port, *options, std::move(settings));
  app->Start(driver);
}
