/*
 * Parses the payload of a file type box and tests it for AVIF brands. The parsed record borrows
 * its brand list from the input, so those bytes must stay alive while it is used.
 * oxelPeekCompatibleFileType runs the whole path on the start of a file: box header, payload,
 * brand test.
 */
#include "parse/ftyp.h"

#include <string.h>

#include "core/diag.h"
#include "stream/ro_stream.h"

namespace oxel {

bool oxelParseFileTypeBox(oxelFileType* ftyp, const uint8_t* raw, size_t rawLen, oxelDiagnostics* diag) {
  const oxelROData span = {raw, rawLen};
  oxelROStream s;
  oxelROStreamStart(&s, &span, diag, "Box[ftyp]");
  oxelFileType parsed;
  if (!oxelROStreamRead(&s, parsed.majorBrand, 4) || !oxelROStreamRead(&s, parsed.minorVersion, 4)) return false;
  const size_t brandBytes = oxelROStreamRemainingBytes(&s);
  // A 20-byte payload leaves 12 bytes here, or 3 brands; an empty list is accepted too.
  if (brandBytes % 4 != 0) {
    oxelDiagnosticsPrintf(diag, "Box[ftyp] contains a compatible brands section that isn't divisible by 4 [%zu]",
                          brandBytes);
    return false;
  }
  parsed.compatibleBrands = oxelROStreamCurrent(&s);
  parsed.compatibleBrandCount = brandBytes / 4;
  *ftyp = parsed;
  return true;
}

bool oxelFileTypeHasBrand(const oxelFileType* ftyp, const char* brand) {
  // Brands are compared without a terminator, so brand must supply at least 4 bytes.
  if (memcmp(ftyp->majorBrand, brand, 4) == 0) return true;
  for (size_t i = 0; i < ftyp->compatibleBrandCount; ++i) {
    if (memcmp(ftyp->compatibleBrands + 4 * i, brand, 4) == 0) return true;
  }
  return false;
}

bool oxelFileTypeIsCompatible(const oxelFileType* ftyp) {
  return oxelFileTypeHasBrand(ftyp, "avif") || oxelFileTypeHasBrand(ftyp, "avis");
}

}  // namespace oxel

extern "C" OXEL_API oxelBool oxelPeekCompatibleFileType(const oxelROData* input) {
  using namespace oxel;
  if (!input) return 0;
  oxelROStream s;
  oxelROStreamStart(&s, input, nullptr, nullptr);
  oxelBoxHeader header;
  if (!oxelROStreamReadAnyBoxHeader(&s, &header, true)) return 0;
  // A size-0 'ftyp' would claim the whole file; sniffing wants a closed box.
  if (!oxelBoxTypeIs(header.type, "ftyp") || header.extendsToEnd || !oxelROStreamHasBytesLeft(&s, header.size))
    return 0;
  oxelFileType ftyp;
  // The box is known to lie wholly in the input here, so parsing may read header.size bytes.
  if (!oxelParseFileTypeBox(&ftyp, oxelROStreamCurrent(&s), header.size, nullptr)) return 0;
  return oxelFileTypeIsCompatible(&ftyp) ? 1 : 0;
}
