// The image links no C library; clang may still emit calls to these for structure copies and
// initialisation, so the image carries its own. Byte loops, written so the compiler cannot turn
// them back into calls to themselves.
typedef decltype(sizeof(0)) size_t;

extern "C" {

void *memcpy(void *Destination, const void *Source, size_t Length) {
  volatile unsigned char *d = static_cast<unsigned char *>(Destination);
  const unsigned char *s = static_cast<const unsigned char *>(Source);
  while (Length-- != 0) *d++ = *s++;
  return Destination;
}

void *memset(void *Buffer, int Value, size_t Length) {
  volatile unsigned char *d = static_cast<unsigned char *>(Buffer);
  while (Length-- != 0) *d++ = static_cast<unsigned char>(Value);
  return Buffer;
}

}
