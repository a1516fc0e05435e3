#include "internal/app/app.h"
#include "internal/app/crash/crash.h"
#include "internal/app/instance.h"
#include "internal/app/process.h"
#include "internal/controller/event/access_controller.h"
#include "internal/controller/http/config_controller.h"
#include "internal/controller/http/user_asset_controller.h"
#include "internal/commands/face/face_stand_in.h"
#include "internal/model/co/asset_co/asset_co.h"
#include "internal/pkg/halvex4/event_hub.h"
#include "internal/server/event/event_server.h"
#include "internal/service/face_service/face_stand_in.h"
#include "internal/service/keyvane_service/keyvane_stand_in.h"
#include "internal/service/notification_service/notification_service.h"
#include "internal/service/migration/helper.h"
#include "internal/service/user_radidi_service/user_radidi_service_impl.h"
#include "internal/service/user_resource_cleanup_service/user_resource_cleanup_service.h"
#include "internal/controller/http/system_controller.h"
#include "internal/data/cfgs/local_configs.h"
#include "internal/data/database.h"
#include "internal/data/query/gen.h"
#include "internal/data/vault/vault.h"
#include "internal/event/pub/pub.h"
#include "internal/event/pubsub.h"
#include "internal/logger/logger_service.h"
#include "internal/middlewares/endless.h"
#include "internal/middlewares/host.h"
#include "internal/middlewares/health.h"
#include "internal/controller/http/health_controller.h"
#include "internal/service/health_service/health_service.h"
#include "internal/service/health_service/checkers/database_checker.h"
#include "internal/service/health_service/checkers/http_latency.h"
#include "internal/service/health_service/checkers/system_checker.h"
#include "internal/middlewares/sdnotify.h"
#include "internal/server/http/privileges.h"
#include "internal/spec/restapi/operations/zelvo_user_radidi_api.h"
#include "internal/pkg/dump/dump.h"
#include "internal/server/http/rest/rest.h"
#include "internal/server/http/server.h"
#include "internal/service/access_service/access_service_impl.h"
#include "internal/service/brellin_service/api/vyrne_device_api.h"
#include "internal/service/brellin_service/api/vyrne_user_api.h"
#include "internal/service/brellin_service/api/vyrne_visitor_api.h"
#include "internal/service/brellin_service/brellin_service.h"
#include "internal/service/brellin_service/vyrne_agent/vyrne_agent.h"
#include "internal/service/config_service/config_service.h"
#include "internal/commands/device/device.h"
#include "internal/service/device_service/device_service.h"
#include "internal/service/device_service/standard_device_service.h"
#include "internal/service/dorvik_service/dorvik_service.h"
#include "internal/controller/http/nfc_controller.h"
#include "internal/service/nfc_service/nfc_service.h"
#include "internal/service/nfc_service/nfc_migration.h"
#include "internal/commands/nfc/nfc.h"
#include "internal/service/host_service/host_service.h"
#include "internal/service/sentrel_service/sentrel_service.h"
#include "internal/service/db_hook_service/db_hook_service.h"
#include "internal/service/db_hook_service/nexil_transport.h"
#include "lib/db_hook/postgres_parser/postgres_parser.h"
#include "internal/service/identity_service/identity_service.h"
#include "internal/service/db_hook_service/plugin_delegate.h"
#include "internal/service/sdnotify/sdnotify.h"
#include "internal/service/system_service/system_service.h"
#include "internal/service/tovel_rpc_service/tovel_api.h"
#include "internal/service/tovel_rpc_service/tovel_rpc.h"
#include "internal/service/user_radidi_service/user_radidi_migration.h"
#include "internal/controller/http/lpr_controller.h"
#include "internal/controller/http/pin_code_controller.h"
#include "internal/controller/http/qr_code_controller.h"
#include "internal/service/common_asset_service/common_asset_service.h"
#include "internal/commands/common/common.h"
#include "internal/service/lpr_service/lpr_service.h"
#include "internal/service/pin_code_service/pin_code_service.h"
#include "internal/service/user_asset_config/user_asset_config.h"
#include "internal/service/user_service/user_service.h"
#include "internal/service/validation_service/validation_service.h"
#include "internal/service/user_bt/user_bt.h"
#include "internal/controller/http/user_bt_controller.h"
#include "internal/commands/cleanup_commands/cleanup_commands.h"
#include "internal/commands/fingerprint/fingerprint.h"
#include "internal/commands/fingerprint/capture.h"
#include "internal/commands/nfc/reading.h"
#include "internal/service/nfc_service/nfc_register.h"
#include "internal/service/nfc_service/reading_sessions.h"
#include "internal/pkg/cloud_api/sentrel/client/sentrel_client.h"
#include "internal/controller/http/fingerprint_controller.h"
#include "internal/service/fingerprint_service/fingerprint_service_impl.h"
#include "lib/format.h"
#include "lib/utils/timer.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace app {

namespace {

// The long-running parts in run (and shutdown) order. Parts of subsystems
// that are not built yet join here in their places: migrations before the
// readiness part; between the host refresher and the health checker the
// message-box bridge, the migration sweep and the cleanup schedule; the
// endless part last. The event server stops after the HTTP server, so no request
// publishes into a closed bus while the server drains.
std::shared_ptr<pkg::app::Middlewares> ProvideMiddlewares(pkg::app::MiddlewarePtr sdnotify,
                                                          pkg::app::MiddlewarePtr endless,
                                                          pkg::app::MiddlewarePtr http_server,
                                                          pkg::app::MiddlewarePtr event_server,
                                                          pkg::app::MiddlewarePtr host,
                                                          pkg::app::MiddlewarePtr health) {
  std::vector<pkg::app::MiddlewarePtr> parts;
  parts.push_back(pkg::app::Guarded(std::move(sdnotify)));
  parts.push_back(pkg::app::GuardedAsync(std::move(http_server)));
  parts.push_back(pkg::app::GuardedAsync(std::move(event_server)));
  parts.push_back(pkg::app::Guarded(std::move(host)));
  parts.push_back(pkg::app::Guarded(std::move(health)));
  parts.push_back(std::move(endless));
  return std::make_shared<pkg::app::Middlewares>(std::move(parts));
}

// The properties a start refuses: values that would run the service other
// than meant (a boolean that reads as false, a list where a text is read) and
// directories that would be taken relative to wherever the process started.
// Unknown keys only get a warning line on standard error, which whoever
// started the process sees before any log redirection.
lib::Error CheckProps(const wrapper::prop::Props& props, const wrapper::prop::KeyCheck& check,
                      const std::string& prop_path) {
  if (!check.unknown.empty()) WriteStderrLine("warning: properties in " + prop_path + ": " + check.unknown);
  if (!check.mistyped.empty()) return lib::Errorf("properties in %s: %s", prop_path, check.mistyped);
  // Without these the vault would be written into the current directory and
  // the run markers into the system's temporary directory.
  for (std::string_view key : {wrapper::prop::keys::kPathWorkspace, wrapper::prop::keys::kPathData}) {
    const std::string dir = props.GetString(key);
    if (dir.empty())
      return lib::Errorf("%s is empty in %s: the vault and the run markers need it", key, prop_path);
    if (dir[0] != '/') return lib::Errorf("%s is not an absolute path in %s: %q", key, prop_path, dir);
  }
  // The agent is spoken to in plain HTTP: it must stay on this machine.
  if (auto host = service::db_hook_service::NexilAgentHost(&props); !host)
    return lib::Errorf("properties in %s: %v", prop_path, host.error());
  return {};
}

// Modes of the folders a start makes: the workspace holds the vault.
constexpr mode_t kWorkspaceMode = 0700;
constexpr mode_t kDataMode = 0755;
constexpr mode_t kLogMode = 0750;

lib::Error PrepareInstance(const wrapper::prop::Props& props) {
  namespace keys = wrapper::prop::keys;
  const std::string workspace = props.GetString(keys::kPathWorkspace);
  if (auto err = MakeDirs(workspace, kWorkspaceMode)) return err;
  if (auto err = LockWorkspace(workspace)) return err;
  const std::string data = props.GetString(keys::kPathData);
  if (auto err = MakeDirs(data, kDataMode)) return err;
  if (auto err = MakeDirs(data + "/tmp", kDataMode)) return err;
  if (const std::string log = props.GetString(keys::kPathLog); !log.empty())
    lib::IgnoreError(MakeDirs(log, kLogMode), "the logger service finds out itself when it cannot write there");
  return {};
}

}  // namespace

lib::Result<InitResult> InitApp(const lib::Context& start, const std::string& prop_path) {
  // 1. properties
  auto props = wrapper::prop::InitPropsFromFile(prop_path);
  if (!props) return lib::Fail(props.error());
  const wrapper::prop::KeyCheck check = wrapper::prop::CheckKnownKeys(**props);
  if (auto err = CheckProps(**props, check, prop_path)) return lib::Fail(std::move(err));
  // The instance's folders and its lock, before the logger service, which
  // would take over the log files of an instance that already runs there.
  if (auto err = PrepareInstance(**props)) return lib::Fail(std::move(err));
  // 2. logger service
  auto logger_service = logger::NewUserRadidiLoggerService();
  if (!logger_service) return lib::Fail(logger_service.error());
  auto l = lib::log::NewForSubModule("app/UserRadidiApp");
  if (!check.unknown.empty()) l->Warnf("properties: %s", check.unknown);
  pkg::dump::WarnIfEnabled(**props, *l);
  // Taken before anything that can fail, so that a start that fails or
  // crashes from here on is not read as a clean shutdown at the next start.
  const crash::PreviousRun previous = crash::CheckPreviousRun(crash::CrashOptionsFromProps(**props), l);
  // 3. vault
  auto vault = data::vault::NewVaultServiceFromProps(**props);
  if (!vault) return lib::Fail(vault.error());
  // 4. hook driver
  auto hook_driver = data::NewHookDriver();
  // 5. database service
  auto database = data::DatabaseService::New(*props, *vault, hook_driver, start);
  if (!database) return lib::Fail(database.error());
  lib::pg::DBPtr db = (*database)->GormDB();
  // 6. query root
  data::query::SetDefault(db);
  // 7. settings
  auto cfg = data::cfgs::ProvideLocalConfigs(db, **props, **vault);
  if (!cfg) return lib::Fail(cfg.error());
  // 8. directory RPC client: returns at once and connects in the background,
  // so the service starts whether or not the directory is up.
  auto tovel_rpc = service::tovel_rpc_service::DialTovelGoJsonRpc();
  // 9. user RPC
  auto user_rpc = service::tovel_rpc_service::NewUserRPC(tovel_rpc);
  // 10. role RPC
  auto role_rpc = service::tovel_rpc_service::NewRoleService(tovel_rpc);
  // 11. host service
  auto host_service = service::host_service::NewHostService(
      service::host_service::NewHostFacade(service::host_service::FacadeOptionsFromProps(**props)));
  // 12. Vyrne clients: none contacts the hub before its first call.
  auto vyrne_device_api = service::brellin_service::api::NewVyrneDeviceAPI();
  auto vyrne_user_api = service::brellin_service::api::NewVyrneUserAPI();
  auto vyrne_visitor_api = service::brellin_service::api::NewVyrneVisitorAPI();
  // 13. Brellin service, built in every mode (its users join as they are built)
  [[maybe_unused]] service::brellin_service::BrellinServicePtr brellin_service =
      service::brellin_service::NewBrellinService(vyrne_device_api, vyrne_user_api, vyrne_visitor_api);
  // 14. event bus
  auto event_bus = event::NewGoChannelPubSub();
  // 15. user-event listener over the shared directory connection
  auto user_event_listener = event::pub::NewUserEventListener(tovel_rpc);
  // 16. publisher; with user.event.enabled it keeps the directory's user-event
  // subscription open for the life of the process.
  auto event_pub = event::pub::NewEventPub(event_bus, user_event_listener);
  // 18. logs RPC
  auto logs_rpc = service::tovel_rpc_service::NewLogsRPC(tovel_rpc);
  // 19. platform client, for the device service when it exists; the privilege
  // check reaches the process's shared one.
  [[maybe_unused]] service::dorvik_service::DorvikAPIPtr dorvik = service::dorvik_service::NewDorvikAPIGeneric();

  // 20. door-access API
  auto access_api = service::access_service::api::NewAccessAPI(**props);
  // 21. door-access service
  auto access_service = service::access_service::NewAccessService(access_api);
  // 22. camera service, kept for the device service when it exists; sends nothing.
  [[maybe_unused]] service::sentrel_service::SentrelServicePtr sentrel_service =
      service::sentrel_service::NewSentrelService(service::sentrel_service::api::NewSentrelAPI());

  // 23. camera card back end, over a camera identity client of its own
  auto sentrel_nfc_client = pkg::cloud_api::sentrel::client::NewHTTPClientWithConfig(
      nullptr, pkg::cloud_api::sentrel::client::DefaultTransportConfig());
  auto sentrel_nfc_service = std::make_shared<service::nfc_service::SentrelNfcService>(
      service::nfc_service::NewSentrelAPIWrap(sentrel_nfc_client->Identity));

  // 24. door-access fingerprint back end
  auto access_fingerprint_register =
      std::make_shared<service::fingerprint_service::AccessFingerprintRegisterService>(access_api);
  // 25. device registry: the camera card back end registers here as it is
  // built; the door-access fingerprint back end locates "access" devices.
  auto device_registry = std::make_shared<service::device_service::DeviceRegistry>();
  device_registry->Register(service::fingerprint_service::kSourceAccess, access_fingerprint_register);
  device_registry->Register(service::nfc_service::kNfcSourceSentrel, sentrel_nfc_service);
  // 26. device service of the mode
  auto device_service =
      service::device_service::DeviceServiceProvider(dorvik, access_service, brellin_service, device_registry, *props);

  // 27. directory HTTP client (for the user facade and the system service,
  // which join when they exist); sends nothing until first used.
  [[maybe_unused]] service::tovel_rpc_service::ITovelAPIPtr tovel_api = service::tovel_rpc_service::NewTovelAPI();
  // 28. user service of the mode
  auto user_service = service::user_service::UserServiceProvider(brellin_service, tovel_api, user_rpc, access_api, *props);
  if (!user_service) return lib::Fail(user_service.error());
  // 29. Vyrne agent client, for the identity selector and the change-capture
  // plugin when they exist; sends nothing until first used.
  [[maybe_unused]] auto vyrne_agent = service::brellin_service::vyrne_agent::NewVyrneAgentAPI();
  // 30. hook passer: the capture mode; outside Brellin mode it polls the
  // door-access application's setup state in the background.
  auto hook_passer = service::db_hook_service::NewHookPasserImpl(*cfg, access_api);
  // 31. identity service, for the wallet-pass service when it exists; the
  // road is chosen per call by the mode and the setup state.
  service::identity_service::IdentityServiceDeps identity_deps;
  identity_deps.vyrne = brellin_service;
  identity_deps.tovelRpc = user_rpc;
  identity_deps.vyrneAgentAPI = vyrne_agent;
  identity_deps.hookPasser = hook_passer;
  identity_deps.props = *props;
  auto identity_service = service::identity_service::IdentityServiceProvider(std::move(identity_deps));
  if (!identity_service) return lib::Fail(identity_service.error());
  // 33. per-kind settings, over the process-wide query root
  auto user_asset_config = service::user_asset_config::NewUserAssetConfigService(event_pub, data::query::Q);
  // 34. person validator
  auto person_validator = service::validation_service::NewPersonValidator(*user_service, *props);
  // 35. wallet-pass service: a stand-in until wallet passes are served.
  auto keyvane_service = service::keyvane_service::NewKeyvaneServiceStandIn();
  // 38. Vyrne report client (Brellin mode only), for the face service when it exists.
  [[maybe_unused]] auto vyrne_report = service::brellin_service::api::ProvideVyrneReportAPI(**props);
  // 39. face service: a stand-in until face credentials are served.
  auto face_service = service::face_service::NewFaceServiceStandIn(data::query::Q);
  // 43. system service, over a directory client of its own that gives the
  // support dump's question its short time-out.
  service::tovel_rpc_service::TovelAPIOptions system_tovel_options;
  system_tovel_options.timeout = service::system_service::kDirectoryCheckTimeout;
  auto system_service = service::system_service::NewSystemService(
      keyvane_service, service::tovel_rpc_service::NewTovelAPI(std::move(system_tovel_options)),
      service::system_service::SystemServiceOptionsFromProps(**props));
  // 44. notification hub, for the system controller; it runs idle until a
  // route subscribes clients, and its loop ends at shutdown.
  auto notification_service = service::notification_service::NewNotificationService();
  // 45. fingerprint sessions
  auto fingerprint_sessions = service::fingerprint_service::NewFingerprintSessions();
  // 46. camera fingerprint back end, over a camera identity client of its own
  auto sentrel_fingerprint_client = pkg::cloud_api::sentrel::client::NewHTTPClientWithConfig(
      nullptr, pkg::cloud_api::sentrel::client::DefaultTransportConfig());
  auto sentrel_fingerprint_register = std::make_shared<service::fingerprint_service::SentrelFingerprintRegisterService>(
      service::fingerprint_service::NewSentrelAPIWrap(sentrel_fingerprint_client->Identity));
  // 47. Vyrne fingerprint back end
  auto vyrne_fingerprint_register =
      service::fingerprint_service::NewVyrneFingerprintRegisterService(fingerprint_sessions, vyrne_device_api);
  // 48. fingerprint registry
  auto fingerprint_registry = service::fingerprint_service::NewRegistry(
      {{service::fingerprint_service::kSourceAccess, access_fingerprint_register},
       {service::fingerprint_service::kSourceSentrel, sentrel_fingerprint_register},
       {service::fingerprint_service::kSourceVyrne, vyrne_fingerprint_register}});
  // 49. fingerprint service; a pool that cannot be loaded from the stored rows
  // fails the start.
  // The app's one-shot timers, made here so the cancelled capture sessions'
  // removals stop with the others at shutdown.
  auto timers = lib::utils::NewTimers();
  service::fingerprint_service::FingerprintServiceOptions fingerprint_options;
  fingerprint_options.timers = timers;
  auto fingerprint_service = service::fingerprint_service::NewFingerprintService(
      fingerprint_sessions, dorvik, fingerprint_registry, event_pub, user_rpc, std::move(fingerprint_options));
  if (!fingerprint_service) return lib::Fail(fingerprint_service.error());
  // 50. upload plugin: the delegate over the plugins of the three modes; the
  // Brellin notices deferred within their second stop with the app's timers.
  auto upload_plugin = service::db_hook_service::NewPluginDelegate(
      hook_passer, user_rpc, vyrne_agent, brellin_service, *fingerprint_service, {.timers = timers});
  // 51. upload callbacks over the delegate, with the mode's capture guard
  service::db_hook_service::DBHookPlugin hook_plugin = service::db_hook_service::CreateHookPlugin(
      upload_plugin, service::db_hook_service::HookPasser(hook_passer));
  // 52. change capture: the engine over the guard and the row query, then the service.
  auto hook_engine =
      lib::db_hook::hook::NewHookEngine(hook_plugin.HookGuard, service::db_hook_service::NewGormQuery(db));
  auto hook_service = service::db_hook_service::NewDbHookService(
      hook_driver, hook_engine, hook_passer, hook_plugin, lib::db_hook::postgres_parser::NewPostgresParser());
  // 55. common credential service
  auto common_asset_service = service::common_asset_service::NewCommonRadidIervice(
      data::query::Q, *user_service, user_asset_config, *cfg, event_pub, person_validator);
  // 53. migration helper: the import bookkeeping
  auto migration_helper = service::migration::NewMigrationHelper(access_service, *cfg);
  // 59. card import state; the import itself joins when it exists.
  auto nfc_migration = service::nfc_service::NewNfcMigrationService(*cfg);
  // 60. credential cleanup command, for the cleanup schedule when it exists
  auto cleanup_command = commands::cleanup_commands::NewCleanupCommand(data::query::Q, person_validator, *props);

  // 61. card reading sessions
  auto reading_nfc_sessions = service::nfc_service::NewReadingNfcSessions();
  // 62. Vyrne card back end
  auto vyrne_nfc_service = service::nfc_service::NewVyrneNfcService(reading_nfc_sessions, vyrne_device_api);
  // 63. card registry: exactly the camera and the Vyrne back ends.
  auto nfc_registry = std::make_shared<service::nfc_service::NfcRegistry>();
  nfc_registry->AddService(service::nfc_service::kNfcSourceSentrel, sentrel_nfc_service);
  nfc_registry->AddService(service::nfc_service::kNfcSourceVyrne, vyrne_nfc_service);
  // 64. card service
  auto nfc_service = service::nfc_service::NewNfcService(*user_service, event_pub, user_asset_config, *cfg,
                                                         nfc_registry, person_validator);
  // 65. card assign and deassign commands, held for the assignment service
  auto assign_nfc = commands::nfc::NewAssignNfcCommand(nfc_service, user_rpc);
  auto deassign_nfc = commands::nfc::NewDeassignNfcCommand(nfc_service, user_rpc);
  // 65. fingerprint assign and deassign commands, held for the assignment service
  auto assign_fingerprint = commands::fingerprint::NewAssignFingerprintCommand(*fingerprint_service, *user_service);
  auto deassign_fingerprint = commands::fingerprint::NewDeassignFingerprintCommand(*fingerprint_service);
  // 65. common credential assign and deassign commands, held for the assignment service
  commands::common::CommonAssetCommandOptions common_command_options;
  common_command_options.DirectoryTimeout = std::chrono::milliseconds(
      wrapper::prop::GetIntOr(**props, wrapper::prop::keys::kDirectoryEnrichTimeoutMs,
                               wrapper::prop::keys::kDefaultDirectoryEnrichTimeoutMs));
  auto assign_common = commands::common::NewAssignCommonAssetCommand(common_asset_service, common_command_options);
  auto deassign_common = commands::common::NewDeassignCommonAssetCommand(common_asset_service, common_command_options);
  // 65. face assign and deassign commands: stand-ins until face credentials are served.
  auto assign_face = commands::face::NewAssignFaceCommandStandIn();
  auto deassign_face = commands::face::NewDeassignFaceCommandStandIn();
  // 66. assignment service
  service::user_radidi_service::UserRadidiServiceDeps assignment_deps;
  assignment_deps.nfcService = nfc_service;
  assignment_deps.commonRadidIervice = common_asset_service;
  assignment_deps.faceService = face_service;
  assignment_deps.fingerprintService = *fingerprint_service;
  assignment_deps.assignNfcCommand = assign_nfc;
  assignment_deps.deAssignNfcCommand = deassign_nfc;
  assignment_deps.assignCommonCommand = assign_common;
  assignment_deps.deAssignCommonCommand = deassign_common;
  assignment_deps.assignFaceCommand = assign_face;
  assignment_deps.deAssignFaceCommand = deassign_face;
  assignment_deps.assignFingerprintCommand = assign_fingerprint;
  assignment_deps.deAssignFingerprintCommand = deassign_fingerprint;
  assignment_deps.convertFace = [](const lib::Context& ctx, const std::vector<model::bo::face_bo::FaceData>& faces,
                                   service::face_service::FaceSDKStatusProvider& status) {
    return model::co::asset_co::ConvertFaceToUserRadidi(ctx, faces, &status);
  };
  auto user_radidi_service = service::user_radidi_service::NewUserRadidiService(data::query::Q, std::move(assignment_deps));
  // 67. departed-user cleanup
  auto user_resource_cleanup = service::user_resource_cleanup_service::NewUserResourceCleanupService(
      nfc_service, face_service, *fingerprint_service, user_radidi_service, *user_service);
  // 68. system controller; its two start timers stop at shutdown.
  auto sd_notify_service = service::sdnotify::NewSDNotifyServiceFromProps(**props);
  controller::http::SystemControllerDeps system_deps;
  system_deps.localConfigs = *cfg;
  system_deps.sdNotifyService = sd_notify_service;
  system_deps.deviceService = device_service;
  system_deps.keyvaneService = keyvane_service;
  system_deps.faceService = face_service;
  system_deps.eventPub = event_pub;
  system_deps.cleanupCommand = cleanup_command;
  system_deps.userResourceCleanupService = user_resource_cleanup;
  system_deps.notificationService = notification_service;
  system_deps.hookService = hook_service;
  controller::http::SystemControllerOptions system_options;
  system_options.props = *props;
  system_options.timers = timers;
  auto system_controller = controller::http::NewSystemController(std::move(system_deps), std::move(system_options));

  // 69. device listing commands
  auto list_card_devices = commands::device::NewListDevicesSupportRegisterCardCommand(device_service);
  auto list_fingerprint_devices = commands::device::NewListDevicesSupportRegisterFingerprintCommand(device_service);
  // 69. fingerprint capture commands
  auto goto_fingerprint_mode =
      commands::fingerprint::NewGotoFingerprintRecordingModeCommand(*fingerprint_service, device_service,
                                                                    fingerprint_sessions);
  auto exit_fingerprint_mode =
      commands::fingerprint::NewExitReadingFingerprintModeCommand(*fingerprint_service, device_service,
                                                                  fingerprint_sessions);
  auto get_fingerprint_result =
      commands::fingerprint::NewGetReadingFingerprintResultCommand(fingerprint_sessions, *user_service);
  auto on_fingerprint_result =
      commands::fingerprint::NewOnFingerprintReaderResultEventCommand(*fingerprint_service, fingerprint_sessions);
  // 69. card enrolment commands
  auto goto_nfc_mode =
      commands::nfc::NewGotoNfcRecordingModeCommand(nfc_service, device_service, reading_nfc_sessions);
  auto get_nfc_result = commands::nfc::NewGetReadingNfcResultCommand(reading_nfc_sessions);
  auto exit_nfc_mode = commands::nfc::NewExitReadingNfcModeCommand(device_service, reading_nfc_sessions, nfc_service);
  auto on_nfc_result =
      commands::nfc::NewOnNfcReaderResultEventCommand(nfc_service, reading_nfc_sessions, user_asset_config);
  // 71. device service, second version: the standard one in every mode
  [[maybe_unused]] service::device_service::DeviceServiceV2Ptr device_service_v2 =
      service::device_service::NewStandardDeviceService(dorvik, access_service, device_registry);

  // 72. card controller, with the card import state; the import joins when it exists.
  controller::http::NfcCommands nfc_commands;
  nfc_commands.ListDevicesSupportRegisterCardCommand = list_card_devices;
  nfc_commands.GotoNfcRecordingModeCommand = goto_nfc_mode;
  nfc_commands.GetReadingNfcResultCommand = get_nfc_result;
  nfc_commands.ExitReadingNfcModeCommand = exit_nfc_mode;
  nfc_commands.OnNfcReaderResultEventCommand = on_nfc_result;
  auto nfc_controller = controller::http::NewNfcController(nfc_service, nfc_migration, user_asset_config, *user_service,
                                                           std::move(nfc_commands), device_service, device_service_v2);
  // 73. assignment controller
  auto user_asset_controller = controller::http::NewUserAssetController(
      user_radidi_service, nfc_migration, migration_helper, user_asset_config, access_service, common_asset_service);
  // 74. licence-plate service and controller
  auto lpr_service = service::lpr_service::NewLprService(user_asset_config, common_asset_service, user_radidi_service);
  auto lpr_controller =
      controller::http::NewLprController(common_asset_service, user_asset_config, access_service, lpr_service);
  // 75. PIN-code service and controller
  auto pin_code_service = service::pin_code_service::NewPinCodeService(brellin_service, user_asset_config,
                                                                       common_asset_service, user_radidi_service, *props);
  auto pin_code_controller = controller::http::NewPinCodeController(common_asset_service, user_asset_config,
                                                                    brellin_service, pin_code_service);
  // 78. QR-code controller
  auto qr_code_controller = controller::http::NewQrCodeController(common_asset_service, user_asset_config);
  // 79. Bluetooth key service, import (a stand-in that never runs until the
  // import exists) and controller (it holds the common credential
  // service and never calls it).
  auto user_bt_service = service::user_bt::NewUserBtService(*user_service, event_pub, *cfg, person_validator);
  auto user_bt_migration = service::user_bt::NewIdleUserBtMigrationService();
  auto user_bt_controller = controller::http::NewUserBtController(common_asset_service, *user_service,
                                                                  user_asset_config, user_bt_service, user_bt_migration);
  // 81. test configuration service and controller
  auto config_service = service::config_service::NewConfigService(*cfg);
  auto config_controller = std::make_shared<controller::http::ConfigControllerImpl>(config_service, db);
  // 82. health: the checkers, the one latency collector (the HTTP server's
  // latency step feeds it), the service and its controller.
  auto database_checker = service::health_service::checkers::NewDatabaseHealthChecker(*database);
  auto system_checker = service::health_service::checkers::ProvideSystemResourceChecker();
  auto http_latency_collector = std::make_shared<service::health_service::checkers::HTTPLatencyCollector>();
  auto http_latency_checker = service::health_service::checkers::NewHTTPLatencyChecker(http_latency_collector);
  auto health_service = service::health_service::ProvideHealthCheckerService(*database, database_checker,
                                                                              system_checker, http_latency_checker);
  auto health_controller = controller::http::NewHealthController(health_service);

  // 84. controllers record: each controller joins as it is built; until
  // then its operations answer 501.
  controller::http::Controllers controllers;
  // 80. fingerprint controller
  controller::http::FingerprintCommands fingerprint_commands{list_fingerprint_devices};
  fingerprint_commands.GotoFingerprintRecordingModeCommand = goto_fingerprint_mode;
  fingerprint_commands.GetReadingFingerprintResultCommand = get_fingerprint_result;
  fingerprint_commands.ExitReadingFingerprintModeCommand = exit_fingerprint_mode;
  fingerprint_commands.OnFingerprintReaderResultEventCommand = on_fingerprint_result;
  controllers.FingerprintController = controller::http::NewFingerprintController(
      *fingerprint_service, device_service_v2, std::move(fingerprint_commands));
  controllers.NfcController = nfc_controller;
  controllers.UserAssetController = user_asset_controller;
  controllers.SystemController = system_controller;
  controllers.ConfigController = config_controller;
  controllers.LprController = lpr_controller;
  controllers.PinCodeController = pin_code_controller;
  controllers.QrCodeController = qr_code_controller;
  controllers.UserBtController = user_bt_controller;
  controllers.HealthController = health_controller;
  // 86. API document
  auto api = server::http::rest::NewSwaggerAPISpec();
  if (!api) return lib::Fail(api.error());
  // 87. the API middlewares: the privilege check alone, over the directory's
  // user calls and the process's shared platform client.
  auto privileges = server::http::NewSwaggerPrivilegesMiddleware(
      user_rpc, (*api)->Context(),
      [] { return service::dorvik_service::DorvikAPIPtr(service::dorvik_service::GetDorvikAPI()); });
  std::vector<server::http::HandlerMiddleware> api_middlewares{
      [privileges](server::http::Handler next) { return privileges->Wrap(std::move(next)); }};
  // 85. event hub
  auto event_hub = pkg::halvex4::NewHub();
  // 88. HTTP server, with the latency collector in its latency step
  auto http_options = server::http::OptionsFromProps(**props);
  if (!http_options) return lib::Fail(http_options.error());
  auto http_server = server::http::rest::NewHttpServer(
      std::move(*http_options), std::move(controllers), event_hub, std::move(api_middlewares), *api, http_latency_collector,
      [privileges](server::http::Request& r, server::http::ResponseWriter& w) { return privileges->CheckHead(r, w); });
  if (!http_server) return lib::Fail(http_server.error());

  // 89. door-access event controller; its restore cleanup timer stops at shutdown.
  controller::event::AccessControllerOptions access_options;
  access_options.props = *props;
  access_options.timers = timers;
  controller::event::EventControllers event_controllers;
  event_controllers.Access = controller::event::NewAccessController(
      nfc_service, *fingerprint_service, user_radidi_service, keyvane_service, pin_code_service, event_pub,
      user_resource_cleanup, std::move(access_options));
  // 90. event server over the bus
  server::event::EventServerOptions event_server_options;
  event_server_options.props = *props;
  auto event_server = server::event::NewEventServer(event_bus, std::move(event_controllers), event_hub,
                                                    std::move(event_server_options));

  auto sdnotify = std::make_shared<middlewares::SDNotifyMiddleware>(sd_notify_service);
  auto endless = std::make_shared<middlewares::EndlessMiddleware>();

  // 91. host refresher
  auto host = middlewares::NewHostMiddleware(host_service);
  // 95. health part
  auto health = std::make_shared<middlewares::HealthMiddleware>(health_service);
  // 97. assignment import
  auto user_radidi_migration = service::user_radidi_service::NewUserRadidiMigrationService(data::query::Q);
  auto app = std::make_shared<UserRadidiApp>(ProvideMiddlewares(sdnotify, endless, *http_server, event_server, host, health));
  app->Props = *props;
  app->Logger = *logger_service;
  app->Db = db;
  app->Cfg = *cfg;
  app->Services.DatabaseService = *database;
  app->Services.HostService = host_service;
  app->Services.SystemService = system_service;
  app->Services.UserRPC = user_rpc;
  app->Services.RoleRPC = role_rpc;
  app->Services.LogsRPC = logs_rpc;
  app->Services.UserRadidiMigrationService = user_radidi_migration;
  app->Services.HookService = hook_service;
  app->Commands.ListDevicesSupportRegisterCardCommand = list_card_devices;
  app->Commands.ListDevicesSupportRegisterFingerprintCommand = list_fingerprint_devices;
  app->Services.EventBus = event_bus;
  app->Services.EventPub = event_pub;
  app->Services.UserAssetConfigService = user_asset_config;
  app->Commands.CleanupCommand = cleanup_command;
  app->Services.FingerprintService = *fingerprint_service;
  app->Services.FaceService = face_service;
  app->Services.KeyvaneService = keyvane_service;
  app->Services.UserRadidiService = user_radidi_service;
  app->Services.UserResourceCleanupService = user_resource_cleanup;
  app->Services.HealthService = health_service;
  app->Services.HTTPLatencyCollector = http_latency_collector;
  app->Commands.AssignFaceCommand = assign_face;
  app->Commands.DeassignFaceCommand = deassign_face;
  app->Commands.AssignFingerprintCommand = assign_fingerprint;
  app->Commands.DeassignFingerprintCommand = deassign_fingerprint;
  app->Commands.GotoFingerprintRecordingModeCommand = goto_fingerprint_mode;
  app->Commands.ExitReadingFingerprintModeCommand = exit_fingerprint_mode;
  app->Commands.GetReadingFingerprintResultCommand = get_fingerprint_result;
  app->Commands.OnFingerprintReaderResultEventCommand = on_fingerprint_result;
  app->Commands.GotoNfcRecordingModeCommand = goto_nfc_mode;
  app->Commands.GetReadingNfcResultCommand = get_nfc_result;
  app->Commands.ExitReadingNfcModeCommand = exit_nfc_mode;
  app->Commands.OnNfcReaderResultEventCommand = on_nfc_result;
  app->Commands.AssignCommonAssetCommand = assign_common;
  app->Commands.DeassignCommonAssetCommand = deassign_common;
  app->Commands.AssignNfcCommand = assign_nfc;
  app->Commands.DeassignNfcCommand = deassign_nfc;
  app->PreviousRun = previous;
  app->Timers = timers;
  // The crash report goes through the door-access service.
  app->AccessAPI = access_service;
  return InitResult{app, [notification_service] { notification_service->Close(); }};
}

}  // namespace app
