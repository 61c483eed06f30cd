// Pool allocation wrappers over the boot services' AllocatePool.
#include "Library/MemoryLib.h"
#include "Library/ServiceTablesLib.h"

// Turns AllocatePool's status into a plain pointer, NULL on failure, and builds a copying variant
// on that.
VOID *PoolAllocate(EFI_MEMORY_TYPE PoolType, UINTN Size) {
  EFI_STATUS Status;
  VOID      *Buffer;

  Buffer = NULL;
  Status = gBootServices->AllocatePool(PoolType, Size, &Buffer);
  if (EFI_ERROR(Status)) {
    return NULL;
  }
  return Buffer;
}

// Source must hold Size readable bytes; a failed allocation skips the copy.
VOID *PoolAllocateCopy(UINTN Size, CONST VOID *Source) {
  VOID *Buffer;

  Buffer = PoolAllocate(EfiBootServicesData, Size);
  if (Buffer != NULL) {
    MemCopy(Buffer, Source, Size);
  }
  return Buffer;
}
