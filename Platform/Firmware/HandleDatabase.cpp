// Handles, protocol interfaces, protocol-notify registrations and the lookups over them.
#include <fmt/format.h>

#include <algorithm>

#include "Firmware/BootServicesImpl.h"
#include "Guids.h"

namespace sim {

using Impl = BootServicesModel::Impl;

namespace {

// Bounds a walk at 1 MiB, so a path without an end node stops with nullopt instead of running on
// through memory.
constexpr size_t kDevicePathWalkLimit = 1 << 20;
// The open modes that claim an interface. A record with either bit blocks uninstall and reinstall,
// and makes OpenProtocol refuse other claims.
constexpr uint32_t kByDriverOrExclusive = EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE;

// The length is stored as two bytes, low byte first: {0x0C, 0x00} is 12 and {0x04, 0x01} is 260.
uint16_t NodeLength(const EFI_DEVICE_PATH_PROTOCOL *n) {
  return static_cast<uint16_t>(n->Length[0] | (n->Length[1] << 8));
}

// Whole size of a path, end-of-entire-path node included; nullopt when malformed.
std::optional<size_t> DevicePathTotalSize(const EFI_DEVICE_PATH_PROTOCOL *path) {
  const auto *p = reinterpret_cast<const uint8_t *>(path);
  size_t off = 0;
  while (off < kDevicePathWalkLimit) {
    const auto *n = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p + off);
    const uint16_t len = NodeLength(n);
    // A node shorter than its own header is malformed; a length of 0 would also keep the walk on
    // the same node forever.
    if (len < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return std::nullopt;
    off += len;
    // An end-of-instance node has the same type but another subtype, so the walk goes on through
    // multi-instance paths.
    if (n->Type == END_DEVICE_PATH_TYPE && n->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) return off;
  }
  return std::nullopt;
}

}  // namespace

// Size of the nodes before the first end node, whichever kind of end it is, so for a
// multi-instance path only the first instance counts. A 12-byte node followed by a 4-byte end node
// gives 12 here and 16 from DevicePathTotalSize. LocateDevicePath needs this form because a prefix
// must not include the end node.
std::optional<size_t> DevicePathBodySize(const EFI_DEVICE_PATH_PROTOCOL *path) {
  const auto *p = reinterpret_cast<const uint8_t *>(path);
  size_t off = 0;
  while (off < kDevicePathWalkLimit) {
    const auto *n = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p + off);
    if (n->Type == END_DEVICE_PATH_TYPE) return off;
    const uint16_t len = NodeLength(n);
    if (len < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return std::nullopt;
    off += len;
  }
  return std::nullopt;
}

// A handle carries at most one interface per protocol, since both install paths refuse a second
// one, so the first match is the only one.
InterfaceRec *HandleRec::Find(const GuidKey &key) const {
  for (InterfaceRec *r : interfaces)
    if (r->protocol->key == key) return r;
  return nullptr;
}

HandleRec *Impl::LookupHandle(EFI_HANDLE h) const {
  if (h == nullptr) return nullptr;
  HandleRec *rec = handles.Find(h);
  return rec == nullptr || !rec->alive ? nullptr : rec;
}

HandleRec *Impl::NewHandle() {
  HandleRec &h = handles.emplace_back();
  h.number = handles.size();
  return &h;
}

ProtocolEntry &Impl::Protocol(const EFI_GUID &g) {
  if (ProtocolEntry *p = FindProtocol(g)) return *p;
  ProtocolEntry &p = protocols.emplace_back();
  p.guid = g;
  p.key = KeyOf(g);
  return p;
}

ProtocolEntry *Impl::FindProtocol(const EFI_GUID &g) const {
  const GuidKey key = KeyOf(g);
  for (const ProtocolEntry &p : protocols)
    if (p.key == key) return const_cast<ProtocolEntry *>(&p);
  return nullptr;
}

// Links one record into both the handle's and the protocol's list; RemoveInterface must undo both.
// Both links are made before NoteInstalled, so a notify function that looks the protocol up finds
// it. Callers check for duplicates first and hold a TPL section.
void Impl::AddInterface(HandleRec *h, const EFI_GUID &g, void *iface) {
  ProtocolEntry &p = Protocol(g);
  InterfaceRec &r = interface_store.emplace_back();
  r.handle = h;
  r.protocol = &p;
  r.iface = iface;
  h->interfaces.push_back(&r);
  p.interfaces.push_back(&r);
  NoteInstalled(&r);
}

// Counts the install and tells each registration for the protocol: the interface joins its
// queue and its event is signalled (dispatched when the caller's TPL section ends).
void Impl::NoteInstalled(InterfaceRec *r) {
  ++r->installs;
  for (NotifyRec *n : r->protocol->notifies) {
    if (!n->alive) continue;
    if (std::find(n->pending.begin(), n->pending.end(), r) == n->pending.end()) n->pending.push_back(r);
    SignalOne(n->event);
  }
}

// The record is only marked dead, not freed, because notify queues may still point at it;
// NextPending drops it later.
void Impl::RemoveInterface(InterfaceRec *r) {
  r->alive = false;
  HandleRec *h = r->handle;
  h->interfaces.erase(std::find(h->interfaces.begin(), h->interfaces.end(), r));
  auto &pl = r->protocol->interfaces;
  pl.erase(std::find(pl.begin(), pl.end(), r));
  // A handle goes away with its last interface unless it is pinned. Its record stays, so
  // LookupHandle can keep rejecting the old value.
  if (h->interfaces.empty() && !h->pinned) h->alive = false;
}

EFI_STATUS Impl::InstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *g, EFI_INTERFACE_TYPE type,
                                          void *iface) {
  if (handle == nullptr || g == nullptr || type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  HandleRec *h = nullptr;
  if (*handle != nullptr) {
    h = LookupHandle(*handle);
    if (h == nullptr) return EFI_INVALID_PARAMETER;
    if (h->Find(KeyOf(*g)) != nullptr) return EFI_INVALID_PARAMETER;
  }
  TplSection section(*this, TPL_NOTIFY);
  if (h == nullptr) {
    h = NewHandle();
    *handle = h;
  }
  AddInterface(h, *g, iface);
  return EFI_SUCCESS;
}

// All or nothing: every pair is checked before the first is installed, and the notifies run
// once all of them are on the handle.
EFI_STATUS Impl::InstallMultiple(EFI_HANDLE *handle, const std::vector<std::pair<const EFI_GUID *, void *>> &list) {
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  HandleRec *h = nullptr;
  if (*handle != nullptr) {
    h = LookupHandle(*handle);
    if (h == nullptr) return EFI_INVALID_PARAMETER;
  }
  const GuidKey dp_key = KeyOf(gEfiDevicePathProtocolGuid);
  for (size_t i = 0; i < list.size(); ++i) {
    const GuidKey key = KeyOf(*list[i].first);
    if (h != nullptr && h->Find(key) != nullptr) return EFI_INVALID_PARAMETER;
    // Catches a GUID listed twice in the same call, which the handle check above misses because
    // nothing has been installed yet.
    for (size_t j = 0; j < i; ++j)
      if (KeyOf(*list[j].first) == key) return EFI_INVALID_PARAMETER;
    // A device path that some handle already carries, byte for byte, is refused.
    if (key == dp_key && list[i].second != nullptr) {
      const auto *path = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(list[i].second);
      const auto size = DevicePathTotalSize(path);
      // A malformed path has no size and skips the duplicate check; it is not refused here.
      if (ProtocolEntry *p = FindProtocol(gEfiDevicePathProtocolGuid); p != nullptr && size)
        for (InterfaceRec *r : p->interfaces) {
          if (r->iface == nullptr) continue;
          const auto other = DevicePathTotalSize(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(r->iface));
          // Comparing the sizes first makes the memcmp length valid for both paths, and also rules
          // out a malformed existing path, whose size is nullopt.
          if (other == size && std::memcmp(r->iface, path, *size) == 0) return EFI_ALREADY_STARTED;
        }
    }
  }
  // An empty list succeeds without creating a handle, leaving *handle as it was.
  if (list.empty()) return EFI_SUCCESS;
  TplSection section(*this, TPL_NOTIFY);
  if (h == nullptr) {
    h = NewHandle();
    *handle = h;
  }
  for (const auto &[g, iface] : list) AddInterface(h, *g, iface);
  return EFI_SUCCESS;
}

EFI_STATUS Impl::UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *g, void *iface) {
  if (g == nullptr) return EFI_INVALID_PARAMETER;
  HandleRec *h = LookupHandle(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  InterfaceRec *r = h->Find(KeyOf(*g));
  // The caller must name the exact interface pointer as well as the protocol; a mismatch counts as
  // not found.
  if (r == nullptr || r->iface != iface) return EFI_NOT_FOUND;
  // Only driver and exclusive opens block removal. Records of other opens, such as GET_PROTOCOL,
  // do not hold the interface.
  for (const OpenRec &o : r->opens)
    if (o.attributes & kByDriverOrExclusive) return EFI_ACCESS_DENIED;  // no driver model to disconnect
  RemoveInterface(r);
  return EFI_SUCCESS;
}

// All or nothing, like InstallMultiple: every pair is resolved and checked before the first
// removal. Any failed pair, including one held by a driver, gives EFI_INVALID_PARAMETER, where the
// single form distinguishes not found from access denied.
EFI_STATUS Impl::UninstallMultiple(EFI_HANDLE handle, const std::vector<std::pair<const EFI_GUID *, void *>> &list) {
  HandleRec *h = LookupHandle(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<InterfaceRec *> found;
  for (const auto &[g, iface] : list) {
    InterfaceRec *r = h->Find(KeyOf(*g));
    // The search through `found` refuses a pair listed twice, which would otherwise remove the
    // same record twice.
    if (r == nullptr || r->iface != iface || std::find(found.begin(), found.end(), r) != found.end())
      return EFI_INVALID_PARAMETER;
    for (const OpenRec &o : r->opens)
      if (o.attributes & kByDriverOrExclusive) return EFI_INVALID_PARAMETER;
    found.push_back(r);
  }
  for (InterfaceRec *r : found) RemoveInterface(r);
  return EFI_SUCCESS;
}

// Swaps the pointer in the existing record, so the interface keeps its place in the handle and
// protocol lists along with its open records. It still counts as an install and queues the
// interface for each live registration again.
EFI_STATUS Impl::ReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *g, void *old_iface, void *new_iface) {
  if (g == nullptr) return EFI_INVALID_PARAMETER;
  HandleRec *h = LookupHandle(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  InterfaceRec *r = h->Find(KeyOf(*g));
  if (r == nullptr || r->iface != old_iface) return EFI_NOT_FOUND;
  for (const OpenRec &o : r->opens)
    if (o.attributes & kByDriverOrExclusive) return EFI_ACCESS_DENIED;
  TplSection section(*this, TPL_NOTIFY);
  r->iface = new_iface;
  NoteInstalled(r);
  return EFI_SUCCESS;
}

EFI_STATUS Impl::HandleProtocol(EFI_HANDLE handle, const EFI_GUID *g, void **iface) {
  // The output is cleared before the remaining checks, so every later failure leaves NULL in
  // *iface. Unlike OpenProtocol, this leaves no open record.
  if (iface == nullptr) return EFI_INVALID_PARAMETER;
  *iface = nullptr;
  if (g == nullptr) return EFI_INVALID_PARAMETER;
  HandleRec *h = LookupHandle(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  InterfaceRec *r = h->Find(KeyOf(*g));
  if (r == nullptr) return EFI_UNSUPPORTED;
  *iface = r->iface;
  return EFI_SUCCESS;
}

EFI_STATUS Impl::RegisterProtocolNotify(const EFI_GUID *g, EFI_EVENT event, void **registration) {
  if (registration == nullptr) return EFI_INVALID_PARAMETER;
  if (g == nullptr) {
    ctx.Diagnose("protocol-notify-null-guid", "RegisterProtocolNotify called with a NULL protocol GUID");
    return EFI_INVALID_PARAMETER;
  }
  EventRec *ev = LookupEvent(event);
  if (ev == nullptr) return EFI_INVALID_PARAMETER;
  if (ev->closed) {
    ctx.Diagnose("closed-event-used", fmt::format("RegisterProtocolNotify with closed event E{}", ev->number));
    return EFI_INVALID_PARAMETER;
  }
  ProtocolEntry &p = Protocol(*g);
  NotifyRec &n = notify_store.emplace_back();
  n.platform = ev->platform;
  n.number = n.platform ? ++platform_registrations : ++driver_registrations;
  n.protocol = &p;
  n.event = ev;
  p.notifies.push_back(&n);
  *registration = &n;
  return EFI_SUCCESS;
}

namespace {

// The next interface installed since the registration last answered; dropped ones are skipped.
InterfaceRec *NextPending(NotifyRec *n, bool pop) {
  while (!n->pending.empty() && !n->pending.front()->alive) n->pending.pop_front();
  if (n->pending.empty()) return nullptr;
  InterfaceRec *r = n->pending.front();
  if (pop) n->pending.pop_front();
  return r;
}

}  // namespace

EFI_STATUS Impl::Search(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *g, void *key, std::vector<EFI_HANDLE> &out,
                        bool consume) {
  out.clear();
  switch (type) {
    case AllHandles:
      for (HandleRec &h : handles)
        if (h.alive) out.push_back(&h);
      break;
    case ByProtocol: {
      if (g == nullptr) return EFI_INVALID_PARAMETER;
      if (ProtocolEntry *p = FindProtocol(*g))
        for (InterfaceRec *r : p->interfaces) out.push_back(r->handle);
      break;
    }
    case ByRegisterNotify: {
      NotifyRec *n = notify_store.Find(key);
      if (key == nullptr || n == nullptr || !n->alive) return EFI_INVALID_PARAMETER;
      if (InterfaceRec *r = NextPending(n, consume)) out.push_back(r->handle);
      break;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
  return out.empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS Impl::LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *g, void *key, UINTN *size,
                              EFI_HANDLE *buffer) {
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> found;
  // Peeks without consuming, so a call that fails on buffer size can be repeated and still get the
  // same pending handle.
  const EFI_STATUS s = Search(type, g, key, found, false);
  if (EFI_ERROR(s)) return s;
  const UINTN need = found.size() * sizeof(EFI_HANDLE);
  // Checked before the buffer pointer, so a size query with *size = 0 and a NULL buffer works.
  // With 8-byte handles, three matches need 24 bytes: a *size of 16 is changed to 24 and nothing
  // is copied.
  if (*size < need) {
    *size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(buffer, found.data(), need);
  *size = need;
  // The handle has been delivered, so it can now leave the queue. This overwrites `found`, which
  // is no longer needed after the copy.
  if (type == ByRegisterNotify) Search(type, g, key, found, true);
  return EFI_SUCCESS;
}

EFI_STATUS Impl::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *g, void *key, UINTN *count,
                                    EFI_HANDLE **buffer) {
  if (count == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  *count = 0;
  *buffer = nullptr;
  std::vector<EFI_HANDLE> found;
  const EFI_STATUS s = Search(type, g, key, found, false);
  if (EFI_ERROR(s)) return s;
  // The array comes from pool and belongs to the caller. If the allocation fails, the pending
  // registration entry has not been consumed yet.
  auto *out = static_cast<EFI_HANDLE *>(AllocatePoolInternal(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE)));
  if (out == nullptr) return EFI_OUT_OF_RESOURCES;
  std::memcpy(out, found.data(), found.size() * sizeof(EFI_HANDLE));
  if (type == ByRegisterNotify) Search(type, g, key, found, true);
  *buffer = out;
  *count = found.size();
  return EFI_SUCCESS;
}

EFI_STATUS Impl::LocateProtocol(const EFI_GUID *g, void *registration, void **iface) {
  if (iface == nullptr) return EFI_INVALID_PARAMETER;
  *iface = nullptr;
  if (g == nullptr) return EFI_INVALID_PARAMETER;
  if (registration == nullptr) {
    ProtocolEntry *p = FindProtocol(*g);
    if (p == nullptr || p->interfaces.empty()) return EFI_NOT_FOUND;
    *iface = p->interfaces.front()->iface;
    return EFI_SUCCESS;
  }
  NotifyRec *n = notify_store.Find(registration);
  if (n == nullptr || !n->alive) {
    ctx.Diagnose("invalid-registration",
                 "LocateProtocol with a registration key that RegisterProtocolNotify did not return (or whose "
                 "event was closed)");
    return EFI_NOT_FOUND;
  }
  InterfaceRec *r = NextPending(n, true);
  if (r == nullptr) return EFI_NOT_FOUND;
  *iface = r->iface;
  return EFI_SUCCESS;
}

// The handle whose device path (with the protocol) is the longest leading part of *path;
// *path moves past the part matched.
EFI_STATUS Impl::LocateDevicePath(const EFI_GUID *g, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device) {
  if (g == nullptr || path == nullptr || *path == nullptr || device == nullptr) return EFI_INVALID_PARAMETER;
  const auto want = DevicePathBodySize(*path);
  if (!want) return EFI_INVALID_PARAMETER;
  ProtocolEntry *dp = FindProtocol(gEfiDevicePathProtocolGuid);
  ProtocolEntry *p = FindProtocol(*g);
  if (dp == nullptr || p == nullptr) return EFI_NOT_FOUND;
  HandleRec *best = nullptr;
  size_t best_size = 0;
  for (InterfaceRec *r : dp->interfaces) {
    // The handle must carry both a device path and the wanted protocol; a closer device without
    // the protocol is passed over.
    if (r->iface == nullptr || r->handle->Find(p->key) == nullptr) continue;
    const auto size = DevicePathBodySize(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(r->iface));
    // A candidate longer than the request cannot be a prefix of it, and this also keeps the memcmp
    // inside the requested path.
    if (!size || *size > *want) continue;
    if (std::memcmp(r->iface, *path, *size) != 0) continue;
    // Only a strictly longer match replaces the best, so the first of equal paths wins. With a
    // 30-byte request and matching candidates of 12 and 22 bytes, the second wins and *path
    // advances by 22, leaving 8 bytes of nodes plus the end node. The null test lets a path of
    // size 0 match when nothing else does.
    if (best == nullptr || *size > best_size) {
      best = r->handle;
      best_size = *size;
    }
  }
  if (best == nullptr) return EFI_NOT_FOUND;
  *device = best;
  *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<uint8_t *>(*path) + best_size);
  return EFI_SUCCESS;
}

EFI_STATUS Impl::OpenProtocol(EFI_HANDLE handle, const EFI_GUID *g, void **iface, EFI_HANDLE agent,
                              EFI_HANDLE controller, uint32_t attributes) {
  if (g == nullptr) return EFI_INVALID_PARAMETER;
  // A TEST_PROTOCOL open only asks whether the protocol is present, so it may pass a NULL iface,
  // and *iface is not touched.
  if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    if (iface == nullptr) return EFI_INVALID_PARAMETER;
    *iface = nullptr;
  }
  HandleRec *h = LookupHandle(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  // Attributes are matched as whole values, not bit by bit, so BY_DRIVER with EXCLUSIVE is the
  // only combination accepted. Each mode also decides which of agent and controller must be live
  // handles.
  switch (attributes) {
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      break;
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      // A child controller must differ from the handle whose protocol it opens.
      if (LookupHandle(agent) == nullptr || LookupHandle(controller) == nullptr || handle == controller)
        return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (LookupHandle(agent) == nullptr || LookupHandle(controller) == nullptr) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (LookupHandle(agent) == nullptr) return EFI_INVALID_PARAMETER;
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  InterfaceRec *r = h->Find(KeyOf(*g));
  if (r == nullptr) return EFI_UNSUPPORTED;
  if (attributes & kByDriverOrExclusive) {
    for (const OpenRec &o : r->opens) {
      // Non-claiming opens do not conflict with a new claim. The first claiming record settles the
      // outcome.
      if (!(o.attributes & kByDriverOrExclusive)) continue;
      // The same agent holding it the same way already has it; anyone else is refused, as there
      // is no driver model here to disconnect the holder.
      if (o.agent == agent && o.attributes == attributes) {
        *iface = r->iface;
        return EFI_ALREADY_STARTED;
      }
      return EFI_ACCESS_DENIED;
    }
  }
  if (attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) return EFI_SUCCESS;
  *iface = r->iface;
  // Repeated opens by the same agent and controller in the same mode share one record: two
  // GET_PROTOCOL opens leave a single entry with count 2.
  for (OpenRec &o : r->opens)
    if (o.agent == agent && o.controller == controller && o.attributes == attributes) {
      ++o.count;
      return EFI_SUCCESS;
    }
  r->opens.push_back(OpenRec{agent, controller, attributes, 1});
  return EFI_SUCCESS;
}

EFI_STATUS Impl::CloseProtocol(EFI_HANDLE handle, const EFI_GUID *g, EFI_HANDLE agent, EFI_HANDLE controller) {
  if (g == nullptr) return EFI_INVALID_PARAMETER;
  HandleRec *h = LookupHandle(handle);
  if (h == nullptr || LookupHandle(agent) == nullptr) return EFI_INVALID_PARAMETER;
  if (controller != nullptr && LookupHandle(controller) == nullptr) return EFI_INVALID_PARAMETER;
  InterfaceRec *r = h->Find(KeyOf(*g));
  if (r == nullptr) return EFI_NOT_FOUND;
  const size_t before = r->opens.size();
  // Removes every record of this agent and controller, whatever its mode or count, so one close
  // undoes any number of opens.
  std::erase_if(r->opens, [&](const OpenRec &o) { return o.agent == agent && o.controller == controller; });
  return r->opens.size() == before ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS Impl::OpenProtocolInformation(EFI_HANDLE handle, const EFI_GUID *g,
                                         EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **entries, UINTN *count) {
  if (g == nullptr || entries == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  HandleRec *h = LookupHandle(handle);
  // An unknown handle is reported as not found here, where most of the other calls answer
  // EFI_INVALID_PARAMETER.
  if (h == nullptr) return EFI_NOT_FOUND;
  InterfaceRec *r = h->Find(KeyOf(*g));
  if (r == nullptr) return EFI_NOT_FOUND;
  auto *out = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *>(
      AllocatePoolInternal(EfiBootServicesData, r->opens.size() * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY)));
  if (out == nullptr) return EFI_OUT_OF_RESOURCES;
  // The entries are copied out, so later opens and closes do not alter what the caller received.
  for (size_t i = 0; i < r->opens.size(); ++i)
    out[i] = EFI_OPEN_PROTOCOL_INFORMATION_ENTRY{r->opens[i].agent, r->opens[i].controller, r->opens[i].attributes,
                                                 r->opens[i].count};
  *entries = out;
  *count = r->opens.size();
  return EFI_SUCCESS;
}

EFI_STATUS Impl::ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID ***buffer, UINTN *count) {
  if (buffer == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  HandleRec *h = LookupHandle(handle);
  if (h == nullptr || h->interfaces.empty()) return EFI_INVALID_PARAMETER;
  auto *out = static_cast<EFI_GUID **>(AllocatePoolInternal(EfiBootServicesData, h->interfaces.size() * sizeof(void *)));
  if (out == nullptr) return EFI_OUT_OF_RESOURCES;
  // The array is the caller's, but its elements point at the GUIDs inside the protocol entries, so
  // those entries must stay put and callers must not write through or free the elements.
  for (size_t i = 0; i < h->interfaces.size(); ++i) out[i] = &h->interfaces[i]->protocol->guid;
  *buffer = out;
  *count = h->interfaces.size();
  return EFI_SUCCESS;
}

}  // namespace sim
