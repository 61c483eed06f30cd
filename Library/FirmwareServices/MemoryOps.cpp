// Byte-buffer operations. Pure: no firmware service, no allocation. Forward copies and zeroing
// move 8-byte words, then single bytes; filling and backward copies move single bytes.
#include "Library/MemoryLib.h"

// An 8- or 2-byte value at any byte address. Packed so the compiler emits accesses that are
// valid at any alignment; may_alias because the bytes belong to objects of any type.
typedef struct __attribute__((packed, may_alias)) {
  UINT64 Value;
} UNALIGNED_UINT64;

typedef struct __attribute__((packed, may_alias)) {
  UINT16 Value;
} UNALIGNED_UINT16;

INTN MemCompare(CONST VOID *First, CONST VOID *Second, UINTN Length) {
  CONST UINT8 *A;
  CONST UINT8 *B;

  if (Length == 0 || First == Second) {
    return 0;
  }
  A = (CONST UINT8 *)First;
  B = (CONST UINT8 *)Second;
  // Stop at the first differing pair; the result is that pair's difference.
  while (--Length != 0 && *A == *B) {
    A++;
    B++;
  }
  return (INTN)*A - (INTN)*B;
}

VOID *MemZero(VOID *Buffer, UINTN Length) {
  UINT8 *Bytes;
  UINTN  Words;

  Bytes = (UINT8 *)Buffer;
  for (Words = Length / 8; Words != 0; Words--) {
    ((UNALIGNED_UINT64 *)Bytes)->Value = 0;
    Bytes += 8;
  }
  for (Length %= 8; Length != 0; Length--) {
    *Bytes++ = 0;
  }
  return Buffer;
}

VOID *MemCopy(VOID *Destination, CONST VOID *Source, UINTN Length) {
  UINT8       *Dst;
  CONST UINT8 *Src;
  UINTN        Words;

  if (Length == 0 || Destination == Source) {
    return Destination;
  }
  Dst = (UINT8 *)Destination;
  Src = (CONST UINT8 *)Source;
  if (Src >= Dst || (Src + (Length - 1)) < Dst) {
    // No overlap, or the source lies above: each word is read before anything below it is
    // written, so a forward copy never reads a byte it has already overwritten.
    for (Words = Length / 8; Words != 0; Words--) {
      ((UNALIGNED_UINT64 *)Dst)->Value = ((CONST UNALIGNED_UINT64 *)Src)->Value;
      Dst += 8;
      Src += 8;
    }
    for (Length %= 8; Length != 0; Length--) {
      *Dst++ = *Src++;
    }
  } else {
    // The source lies below and overlaps: copy from the top down, byte by byte.
    Dst += Length;
    Src += Length;
    while (Length-- != 0) {
      *--Dst = *--Src;
    }
  }
  return Destination;
}

VOID *MemSet(VOID *Buffer, UINTN Length, UINT8 Value) {
  UINT8 *Bytes;

  Bytes = (UINT8 *)Buffer;
  while (Length-- != 0) {
    *Bytes++ = Value;
  }
  return Buffer;
}

BOOLEAN GuidEqual(CONST EFI_GUID *First, CONST EFI_GUID *Second) {
  CONST UINT8 *A;
  CONST UINT8 *B;

  A = (CONST UINT8 *)First;
  B = (CONST UINT8 *)Second;
  return (BOOLEAN)(LoadUnalignedU64(A) == LoadUnalignedU64(B) &&
                   LoadUnalignedU64(A + 8) == LoadUnalignedU64(B + 8));
}

UINT16 LoadUnalignedU16(CONST VOID *Address) {
  return ((CONST UNALIGNED_UINT16 *)Address)->Value;
}

UINT64 LoadUnalignedU64(CONST VOID *Address) {
  return ((CONST UNALIGNED_UINT64 *)Address)->Value;
}
