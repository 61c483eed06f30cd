// Configuration-table lookups, protocol-arrival events, the PCD wrappers and the HII cache,
// run against the firmware models.
#include <gtest/gtest.h>

#include <optional>

#include "Board/Machine.h"
#include "Firmware/DxeServices.h"
#include "Firmware/HiiInstances.h"
#include "Firmware/HobList.h"
#include "Firmware/PcdDatabase.h"
#include "Guids.h"
#include "DriverLink/ModuleState.h"
#include "Library/FirmwareTablesLib.h"
#include "Library/ServiceTablesLib.h"

// Runs the driver's firmware access functions one by one against the firmware models, without
// loading the driver. Start builds a machine, resets the driver's module state and sets its
// service-table globals, after which a test calls a function directly. Results are checked in
// three places: the return value, the driver's globals and caches, and the trace of calls that
// reached the models. Fault rules and board settings make lookups, event creation or PCD sets
// fail, which shows what the functions leave behind.
extern PCD_PROTOCOL *mPcdProtocolCache;
extern EFI_PCD_PROTOCOL *mPiPcdProtocolCache;

namespace {

// Builds one token entry. The maximum size is taken from the bytes, so a number token, which gives
// none, has a maximum size of 0.
sim::PcdTokenConfig Token(std::optional<EFI_GUID> space, uint64_t token, sim::PcdType type, uint64_t value,
                          std::vector<uint8_t> bytes = {}) {
  sim::PcdTokenConfig t;
  t.space = space;
  t.token = token;
  t.type = type;
  t.value = value;
  t.bytes = bytes;
  t.max_size = bytes.size();
  return t;
}

// The token without a space is read through PCD_PROTOCOL, and those with a space through
// EFI_PCD_PROTOCOL. In the flash space 9 is listed before 5, so a walk that returns 5 first
// follows token order and not list order.
sim::BoardConfig PcdBoard() {
  sim::BoardConfig board;
  board.firmware_data.pcd.tokens = {
      Token(std::nullopt, 40, sim::PcdType::U32, 7),
      Token(gFlashDeviceTokenSpaceGuid, 9, sim::PcdType::Ptr, 0, {3, 0, 0, 0, 0}),
      Token(gFlashDeviceTokenSpaceGuid, 5, sim::PcdType::Ptr, 0, {0, 1}),
      Token(gBootScriptPcdTokenSpaceGuid, 0x30000, sim::PcdType::U64, 0xDEAD0000),
  };
  return board;
}

// A machine with the driver's service-table globals set, as after constructor step 1, and the
// rest of the driver's module state as at load.
class FirmwareTablesTest : public ::testing::Test {
 protected:
  // The order matters. The machine must exist before its system table can be passed on, and the
  // module state is reset before the init call, or the reset would wipe the globals just set. The
  // trace is cleared last, so tests count only their own calls.
  void Start(const sim::BoardConfig &board) {
    machine_.emplace(board);
    sim::module_state::Restore();
    BootServicesTableInit(machine_->BootServices().ImageHandle(), machine_->BootServices().SystemTable());
    machine_->Ctx().trace.Clear();
  }
  sim::Machine &M() { return *machine_; }
  // Counts every lookup of the named protocol since Start, including those that failed.
  size_t Locates(const char *protocol) {
    size_t n = 0;
    for (const auto *r : M().Ctx().trace.Select("boot", "LocateProtocol")) n += r->S("protocol") == protocol;
    return n;
  }

  std::optional<sim::Machine> machine_;
};

// --- configuration table ---

TEST_F(FirmwareTablesTest, EmptyConfigurationTableFindsNothing) {
  sim::BoardConfig board;
  board.firmware_data.dxe_services.present = false;
  board.firmware_data.hob_list.present = false;
  Start(board);
  ASSERT_EQ(gSystemTable->NumberOfTableEntries, 0u);
  // Points at itself just to be non-null, so the check below proves that a failed lookup clears
  // the output.
  VOID *table = &table;
  EXPECT_EQ(LookupConfigurationTable(&gEfiDxeServicesTableGuid, &table), EFI_NOT_FOUND);
  EXPECT_EQ(table, nullptr);
}

TEST_F(FirmwareTablesTest, LowerIndexWinsWhenAGuidStandsTwice) {
  Start(sim::BoardConfig{});
  // The firmware keeps one entry per GUID, so the doubled entry is laid out by hand.
  int first = 1, second = 2, other = 3;
  EFI_CONFIGURATION_TABLE entries[] = {
      {gEfiHobListGuid, &other}, {gTscFrequencyTableGuid, &first}, {gTscFrequencyTableGuid, &second}};
  // The changes go into a copy, which leaves the model's own system table as it was.
  EFI_SYSTEM_TABLE system = *gSystemTable;
  system.NumberOfTableEntries = 3;
  system.ConfigurationTable = entries;
  gSystemTable = &system;
  VOID *table = nullptr;
  // The GUID stands at index 1 and index 2, and the search must stop at index 1.
  EXPECT_EQ(LookupConfigurationTable(&gTscFrequencyTableGuid, &table), EFI_SUCCESS);
  EXPECT_EQ(table, &first);
  // The entry at index 0 is found too, so the search does start at the first entry.
  EXPECT_EQ(LookupConfigurationTable(&gEfiHobListGuid, &table), EFI_SUCCESS);
  EXPECT_EQ(table, &other);
}

TEST_F(FirmwareTablesTest, ConstructorsKeepTheDxeServicesTableAndHobList) {
  Start(sim::BoardConfig{});
  // The arguments are null because both constructors work from the system table global that Start
  // has set.
  EXPECT_EQ(DxeServicesTableInit(nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(HobListInit(nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(gDxeServices, M().DxeServices().Table());
  EXPECT_EQ(gHobList, M().HobList().List());
  EXPECT_EQ(gDxeServices->Hdr.Signature, DXE_SERVICES_SIGNATURE);
}

TEST_F(FirmwareTablesTest, MissingEntriesLeaveTheGlobalsNull) {
  sim::BoardConfig board;
  board.firmware_data.dxe_services.present = false;
  board.firmware_data.hob_list.present = false;
  Start(board);
  // The constructors report the missing entry with an error and leave it to their caller to go on.
  EXPECT_EQ(DxeServicesTableInit(nullptr, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(HobListInit(nullptr, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(gDxeServices, nullptr);
  EXPECT_EQ(gHobList, nullptr);
}

// --- protocol-arrival events ---

struct NotifyLog {
  std::vector<EFI_TPL> tpls;
  std::vector<VOID *> contexts;
  sim::BootServicesModel *boot = nullptr;
};
// Being global, it outlives each test, so a test that uses it clears it first.
NotifyLog g_notify;

// Records the TPL during the notification itself, since it has dropped back by the time the test
// can look.
VOID EFIAPI OnArrival(EFI_EVENT, VOID *Context) {
  g_notify.tpls.push_back(g_notify.boot->CurrentTpl());
  g_notify.contexts.push_back(Context);
}

TEST_F(FirmwareTablesTest, ArrivalEventNotifiesOnceAtCreationAndOnEachInstall) {
  Start(sim::BoardConfig{});
  g_notify = {};
  g_notify.boot = &M().BootServices();
  // The notification runs at once only if the caller is below TPL_CALLBACK. At or above that level
  // it would stay pending and the count of 1 below would fail.
  ASSERT_EQ(M().BootServices().CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
  int context = 0;
  VOID *registration = nullptr;
  EFI_EVENT event =
      CreateProtocolArrivalEvent(&gRuntimeAddressRegistryProtocolGuid, TPL_CALLBACK, OnArrival, &context, &registration);
  ASSERT_NE(event, nullptr);
  EXPECT_NE(registration, nullptr);
  // The function signals the new event itself, so a caller gets one run even if the protocol was
  // there before the registration. The notification function must therefore cope with finding no
  // instance.
  ASSERT_EQ(g_notify.tpls.size(), 1u) << "ran before the call returned, with no instance installed";
  EXPECT_EQ(g_notify.tpls[0], static_cast<EFI_TPL>(TPL_CALLBACK));
  EXPECT_EQ(g_notify.contexts[0], &context);
  // Registration comes before the signal, so an instance that arrives in between is not missed.
  EXPECT_EQ(M().Ctx().trace.Ops("boot"),
            (std::vector<std::string>{"CreateEvent", "RegisterProtocolNotify", "SignalEvent"}));
  const auto *create = M().Ctx().trace.Select("boot", "CreateEvent")[0];
  EXPECT_EQ(create->U("type"), EVT_NOTIFY_SIGNAL);
  EXPECT_EQ(create->U("notify_tpl"), static_cast<uint64_t>(TPL_CALLBACK));

  EFI_HANDLE handle = nullptr;
  int iface = 0;
  // The new instance signals the registered event and gives the second run. Only the address of
  // iface is used as the interface, so its type does not matter.
  M().BootServices().PlatformInstallProtocol(&handle, &gRuntimeAddressRegistryProtocolGuid, &iface);
  EXPECT_EQ(g_notify.tpls.size(), 2u);
  EXPECT_TRUE(M().Ctx().diags.Empty());
}

TEST_F(FirmwareTablesTest, ArrivalEventWithoutAnEventMakesNoFurtherCall) {
  Start(sim::BoardConfig{});
  g_notify = {};
  g_notify.boot = &M().BootServices();
  // A failed creation must end the function there: with no event there is nothing to register or
  // signal, and the trace holds only the failed call.
  M().Ctx().faults.Add({"boot.CreateEvent", 0});
  VOID *registration = nullptr;
  EXPECT_EQ(CreateProtocolArrivalEvent(&gRuntimeAddressRegistryProtocolGuid, TPL_CALLBACK, OnArrival, nullptr,
                                       &registration),
            nullptr);
  EXPECT_EQ(M().Ctx().trace.Ops("boot"), (std::vector<std::string>{"CreateEvent"}));
  EXPECT_TRUE(g_notify.tpls.empty());
  EXPECT_TRUE(M().Ctx().diags.Empty());
}

// --- PCD wrappers ---

TEST_F(FirmwareTablesTest, WrappersPassTheirArgumentsToTheRightMembers) {
  Start(PcdBoard());
  const EFI_GUID *flash = &gFlashDeviceTokenSpaceGuid;
  const EFI_GUID *script = &gBootScriptPcdTokenSpaceGuid;
  EXPECT_EQ(PcdGetU32(40), 7u);
  EXPECT_EQ(PcdSetU32(40, 9), 9u);
  EXPECT_EQ(M().Pcd().Value(nullptr, 40), 9u);
  EXPECT_EQ(PcdGetU64Ex(script, 0x30000), 0xDEAD0000u);
  EXPECT_EQ(PcdSetU64Ex(script, 0x30000, 0xBEEF000), 0xBEEF000u);
  EXPECT_EQ(M().Pcd().Value(script, 0x30000), 0xBEEF000u);
  EXPECT_EQ(PcdGetPtrEx(flash, 9), M().Pcd().Find(flash, 9)->storage);
  EXPECT_EQ(PcdGetSizeEx(flash, 9), 5u);
  EXPECT_EQ(PcdNextTokenEx(flash, 0), 5u);
  EXPECT_EQ(PcdNextTokenEx(flash, 5), 9u);
  EXPECT_EQ(PcdNextTokenEx(flash, 9), 0u);

  std::vector<std::string> calls;
  for (const auto *r : M().Ctx().trace.Select("pcd")) calls.push_back(r->S("interface") + " " + std::string(r->op));
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "PCD_PROTOCOL Get32", "PCD_PROTOCOL Set32", "EFI_PCD_PROTOCOL Get64", "EFI_PCD_PROTOCOL Set64",
                       "EFI_PCD_PROTOCOL GetPtr", "EFI_PCD_PROTOCOL GetSize", "EFI_PCD_PROTOCOL GetNextToken",
                       "EFI_PCD_PROTOCOL GetNextToken", "EFI_PCD_PROTOCOL GetNextToken"}));
}

// The two protocols have separate caches, each filled by the first wrapper that needs it. Getters
// and setters share one, so three calls cost a single lookup, and PcdProtocolLocate uses the same
// cache.
TEST_F(FirmwareTablesTest, EachInterfaceIsLocatedOnceAndKept) {
  Start(PcdBoard());
  PcdGetU32(40);
  PcdSetU32(40, 1);
  PcdGetU32(40);
  EXPECT_EQ(Locates("PCD_PROTOCOL"), 1u);
  EXPECT_EQ(mPcdProtocolCache, M().Pcd().Protocol());
  PcdGetSizeEx(&gFlashDeviceTokenSpaceGuid, 9);
  PcdGetPtrEx(&gFlashDeviceTokenSpaceGuid, 9);
  PcdNextTokenEx(&gFlashDeviceTokenSpaceGuid, 0);
  EXPECT_EQ(Locates("EFI_PCD_PROTOCOL"), 1u);
  EXPECT_EQ(mPiPcdProtocolCache, M().Pcd().PiProtocol());
  EXPECT_EQ(PcdProtocolLocate(), M().Pcd().Protocol());
  EXPECT_EQ(Locates("PCD_PROTOCOL"), 1u);
}

TEST_F(FirmwareTablesTest, FailedLookupIsTriedAgainOnTheNextCall) {
  Start(PcdBoard());
  // The count of 1 limits the fault to one lookup, so the next call can succeed.
  M().Ctx().faults.Add({"boot.LocateProtocol", 1});
  EXPECT_EQ(PcdGetU32(40), 0u);
  // A failure is not remembered. The cache stays null, and that is what makes the next call look
  // again.
  EXPECT_EQ(mPcdProtocolCache, nullptr);
  EXPECT_TRUE(M().Ctx().trace.Select("pcd").empty()) << "no call through a lookup that failed";
  EXPECT_EQ(PcdGetU32(40), 7u);
  EXPECT_EQ(Locates("PCD_PROTOCOL"), 2u);
}

TEST_F(FirmwareTablesTest, SettersGiveBackTheirValueWhenTheSetFails) {
  Start(PcdBoard());
  // A count of 0 sets no limit, so these rules last until they are cleared below.
  M().Ctx().faults.Add({"pcd.Set32", 0});
  M().Ctx().faults.Add({"pcd.Set64", 0});
  EXPECT_EQ(PcdSetU32(40, 0x1234), 0x1234u);
  EXPECT_EQ(PcdSetU64Ex(&gBootScriptPcdTokenSpaceGuid, 0x30000, 0x5678), 0x5678u);
  M().Ctx().faults.ClearRules();
  // Without the fault rules the calls now reach the database, which refuses token 41 and token
  // 0x2FFFF because the board has neither.
  EXPECT_EQ(PcdSetU32(41, 0x99), 0x99u) << "unknown token: EFI_NOT_FOUND, still the value";
  EXPECT_EQ(PcdSetU64Ex(&gBootScriptPcdTokenSpaceGuid, 0x30000 - 1, 5), 5u);
  // The returned value therefore does not prove that a set worked, as both tokens still hold what
  // the board gave them.
  EXPECT_EQ(M().Pcd().Value(nullptr, 40), 7u);
  EXPECT_EQ(M().Pcd().Value(&gBootScriptPcdTokenSpaceGuid, 0x30000), 0xDEAD0000u);
  const auto sets = M().Ctx().trace.Select("pcd");
  // Two sets failed by rule and two on unknown tokens, and all four were really attempted.
  ASSERT_EQ(sets.size(), 4u);
  for (const auto *r : sets) EXPECT_TRUE(EFI_ERROR(*r->U("status"))) << r->ToString();
}

// With no interface a getter returns 0 or null and a setter returns its argument. None of them may
// call through the null cache.
TEST_F(FirmwareTablesTest, WithoutTheInterfacesTheWrappersMakeNoCall) {
  sim::BoardConfig board = PcdBoard();
  board.firmware_data.pcd.pcd_protocol = false;
  board.firmware_data.pcd.efi_pcd_protocol = false;
  Start(board);
  const EFI_GUID *flash = &gFlashDeviceTokenSpaceGuid;
  EXPECT_EQ(PcdGetU32(40), 0u);
  EXPECT_EQ(PcdSetU32(40, 3), 3u);
  EXPECT_EQ(PcdGetU64Ex(&gBootScriptPcdTokenSpaceGuid, 0x30000), 0u);
  EXPECT_EQ(PcdSetU64Ex(&gBootScriptPcdTokenSpaceGuid, 0x30000, 4), 4u);
  EXPECT_EQ(PcdGetPtrEx(flash, 9), nullptr);
  EXPECT_EQ(PcdGetSizeEx(flash, 9), 0u);
  EXPECT_EQ(PcdNextTokenEx(flash, 5), 0u) << "0 ends a token walk";
  EXPECT_TRUE(M().Ctx().trace.Select("pcd").empty());
  // One get and one set use PCD_PROTOCOL, and the five calls that name a token space use the
  // other. As nothing is cached, lookups and calls are equal in number.
  EXPECT_EQ(Locates("PCD_PROTOCOL"), 2u) << "each access looks again";
  EXPECT_EQ(Locates("EFI_PCD_PROTOCOL"), 5u);
  EXPECT_EQ(M().Pcd().Value(nullptr, 40), 7u);
}

// --- HII ---

TEST_F(FirmwareTablesTest, HiiCacheKeepsEachProtocolInOrder) {
  Start(sim::BoardConfig{});
  EXPECT_EQ(HiiProtocolCacheInit(nullptr, nullptr), EFI_SUCCESS);
  auto &hii = M().Hii();
  EXPECT_EQ(gHiiStringProtocol, hii.Interface(sim::HiiProtocolKind::String));
  EXPECT_EQ(gHiiDatabaseProtocol, hii.Interface(sim::HiiProtocolKind::Database));
  EXPECT_EQ(gHiiConfigRoutingProtocol, hii.Interface(sim::HiiProtocolKind::ConfigRouting));
  EXPECT_EQ(gHiiFontProtocol, hii.Interface(sim::HiiProtocolKind::Font));
  EXPECT_EQ(gHiiImageProtocol, hii.Interface(sim::HiiProtocolKind::Image));
  // Without this check the comparison above would also pass if both sides were null.
  EXPECT_NE(gHiiImageProtocol, nullptr);
  // The trace keeps call order, so this list shows the order of the lookups and that there were no
  // others.
  std::vector<std::string> order;
  for (const auto *r : M().Ctx().trace.Select("boot", "LocateProtocol")) order.push_back(r->S("protocol"));
  EXPECT_EQ(order, (std::vector<std::string>{"EFI_HII_STRING_PROTOCOL", "EFI_HII_DATABASE_PROTOCOL",
                                             "EFI_HII_CONFIG_ROUTING_PROTOCOL", "EFI_HII_FONT_PROTOCOL",
                                             "EFI_HII_IMAGE_PROTOCOL"}));
}

// One missing protocol must not affect the other four, and the constructor reports success however
// many are absent.
TEST_F(FirmwareTablesTest, HiiCacheLeavesMissingProtocolsNull) {
  struct Case {
    const char *what;
    sim::HiiConfig hii;
    std::vector<const char *> faults;
  };
  const Case cases[] = {
      {"none installed", {false, false, false, false, false}, {}},
      {"font missing", {true, true, true, false, true}, {}},
      {"every lookup fails", {true, true, true, true, true}, {"boot.LocateProtocol"}},
  };
  for (const Case &c : cases) {
    sim::BoardConfig board;
    board.firmware_data.hii = c.hii;
    machine_.reset();
    // Start also resets the module state, so pointers cached in the previous case cannot make this
    // one pass or fail.
    Start(board);
    for (const char *point : c.faults) M().Ctx().faults.Add({point, 0});
    EXPECT_EQ(HiiProtocolCacheInit(nullptr, nullptr), EFI_SUCCESS) << c.what;
    // In the fault case all five protocols are installed but no lookup succeeds, so the board's
    // flags alone do not give the expected result.
    const bool fail = !c.faults.empty();
    EXPECT_EQ(gHiiStringProtocol != nullptr, c.hii.string && !fail) << c.what;
    EXPECT_EQ(gHiiDatabaseProtocol != nullptr, c.hii.database && !fail) << c.what;
    EXPECT_EQ(gHiiConfigRoutingProtocol != nullptr, c.hii.config_routing && !fail) << c.what;
    EXPECT_EQ(gHiiFontProtocol != nullptr, c.hii.font && !fail) << c.what;
    EXPECT_EQ(gHiiImageProtocol != nullptr, c.hii.image && !fail) << c.what;
    // Five lookups in every case show that a miss does not cut the sequence short.
    EXPECT_EQ(M().Ctx().trace.Select("boot", "LocateProtocol").size(), 5u) << c.what;
  }
}

}  // namespace
