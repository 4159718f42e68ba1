// Fuzz target over the first layer of file parsing: the box-header walk of
// the read stream (nested to a bounded depth), the file type box, and the
// Exif functions. Every read of the input goes through the read stream.
#include <stddef.h>
#include <stdint.h>

#include "oxel/oxel.h"
#include "parse/exif.h"
#include "parse/ftyp.h"
#include "stream/ro_stream.h"

namespace {

using namespace oxel;

// Containers at this depth are handed to readFields instead of being entered, which bounds the
// recursion on deeply nested input.
constexpr int kMaxDepth = 16;

// Sets fullBox on every path: true for the containers whose children follow a version/flags
// prefix, false for the plain ones and for boxes that are not containers.
bool isContainer(const uint8_t type[4], bool* fullBox) {
  static const char* const kPlain[] = {"moov", "trak", "mdia", "minf", "stbl", "dinf", "iprp",
                                       "ipco", "edts", "udta", "grpl", "moof", "traf", "mvex"};
  *fullBox = oxelBoxTypeIs(type, "meta") || oxelBoxTypeIs(type, "iinf") || oxelBoxTypeIs(type, "iref") ||
             oxelBoxTypeIs(type, "dref") || oxelBoxTypeIs(type, "stsd");
  if (*fullBox) return true;
  for (const char* name : kPlain)
    if (oxelBoxTypeIs(type, name)) return true;
  return false;
}

// Exercises the field readers on a box payload the way parsers use them.
void readFields(const oxelROData* payload, oxelDiagnostics* diag) {
  oxelROStream s;
  oxelROStreamStart(&s, payload, diag, "Box[fuzz]");
  // Both values come from the input and steer the later reads. Version 0x13 passes 3 to the UX8
  // read, and the flags mask keeps the third bit count within 0..31. Results after the first read
  // are ignored, so the later readers also run after a failed one.
  uint8_t version = 0;
  uint32_t flags = 0;
  if (!oxelROStreamReadVersionAndFlags(&s, &version, &flags)) return;
  uint64_t ux8;
  (void)oxelROStreamReadUX8(&s, &ux8, version & 0x0F);
  uint8_t b8;
  uint16_t b16;
  uint32_t b32;
  (void)oxelROStreamReadBits8(&s, &b8, 3);
  (void)oxelROStreamReadBits16(&s, &b16, 13);
  (void)oxelROStreamReadBits32(&s, &b32, flags & 0x1F);
  char text[16];
  (void)oxelROStreamReadString(&s, text, sizeof(text));
  uint16_t u16;
  uint32_t u32;
  (void)oxelROStreamReadU16Ordered(&s, &u16, version & 1);
  (void)oxelROStreamReadU32Ordered(&s, &u32, version & 2);
  (void)oxelROStreamExpectVersion(&s, 0, nullptr);
}

// A return ends only this level: the caller's loop still holds its own stream and goes on with the
// next sibling box.
void walk(const oxelROData* span, bool topLevel, int depth, oxelDiagnostics* diag) {
  oxelROStream s;
  oxelROStreamStart(&s, span, diag, topLevel ? "File-level box header" : "Box[fuzz]");
  while (oxelROStreamHasBytesLeft(&s, 1)) {
    oxelBoxHeader header;
    const bool ok = topLevel ? oxelROStreamReadAnyBoxHeader(&s, &header, true)
                             : oxelROStreamReadChildBoxHeader(&s, &header);
    if (!ok) return;
    size_t size = header.extendsToEnd ? oxelROStreamRemainingBytes(&s) : header.size;
    // The payload is a view into the input, not a copy, so a size beyond the remaining bytes would
    // let children read past the span.
    if (size > oxelROStreamRemainingBytes(&s)) return;
    const oxelROData payload = {oxelROStreamCurrent(&s), size};
    if (oxelBoxTypeIs(header.type, "ftyp")) {
      oxelFileType ftyp;
      if (oxelParseFileTypeBox(&ftyp, payload.data, payload.size, diag)) {
        (void)oxelFileTypeIsCompatible(&ftyp);
        (void)oxelFileTypeHasBrand(&ftyp, "tmap");
      }
    }
    bool fullBox = false;
    if (depth < kMaxDepth && isContainer(header.type, &fullBox)) {
      oxelROData children = payload;
      if (fullBox) {
        // Skip the version/flags prefix (and stsd/dref entry counts) before the children.
        const size_t prefix = (oxelBoxTypeIs(header.type, "meta") || oxelBoxTypeIs(header.type, "iref")) ? 4 : 8;
        // Must come before the subtraction, which would wrap around to a huge size.
        if (children.size < prefix) return;
        children.data += prefix;
        children.size -= prefix;
      }
      walk(&children, false, depth + 1, diag);
    } else {
      readFields(&payload, diag);
    }
    // The nested calls used streams of their own, so this one still stands at the start of the
    // payload and has to step over it whole.
    if (!oxelROStreamSkip(&s, size)) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const oxelROData input = {data, size};
  (void)oxelPeekCompatibleFileType(&input);

  oxelDiagnostics diag;
  oxelDiagnosticsClearError(&diag);
  walk(&input, true, 0, &diag);

  size_t offset;
  (void)oxelGetExifTiffHeaderOffset(data, size, &offset);
  (void)oxelGetExifOrientationOffset(data, size, &offset);
  // Both Exif functions write to the same image, so the second also meets whatever the first one
  // stored.
  oxelImage* image = oxelImageCreateEmpty();
  if (image) {
    (void)oxelImageSetMetadataExif(image, data, size);
    // Removes text left by the walk, so the payload parser starts with empty diagnostics.
    oxelDiagnosticsClearError(&diag);
    (void)oxelParseExifItemPayload(image, data, size, &diag);
    oxelImageDestroy(image);
  }
  // Rejected input is a normal outcome, so the target returns 0 for it as well; libFuzzer learns
  // of failures from crashes and sanitizer reports.
  return 0;
}
