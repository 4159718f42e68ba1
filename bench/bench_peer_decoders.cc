// One decode to 8-bit RGBA through the library's C API and through
// libheif's, set up alike: file bytes in memory, a fresh decoder (context)
// per call, the whole picture converted, the thread limit given to both.
#include <libheif/heif.h>
#include <math.h>
#include <string.h>

#include "bench_peer.h"
#include "oxel/oxel.h"

namespace oxel::bench::peer {

namespace {

// libheif's id of its AV1 decoder whose id contains `part`, or null.
const char* heifDecoderId(const char* part) {
  // Only the first 16 descriptors are looked at, and the call returns how many it filled in, so
  // the loop stays inside the array.
  const heif_decoder_descriptor* descriptors[16];
  const int count = heif_get_decoder_descriptors(heif_compression_AV1, descriptors, 16);
  for (int i = 0; i < count; ++i) {
    const char* id = heif_decoder_descriptor_get_id_name(descriptors[i]);
    // The null test comes first because strstr must not be given a null string. The first id
    // containing `part` wins.
    if (id && strstr(id, part)) return id;
  }
  return nullptr;
}

// Both lookups run once per process, on the first call, and their answers are kept. Any value
// other than kHeifDav1d gets the libaom id, so callers sort out the library's own decoders first.
const char* heifDecoderIdFor(Decoder decoder) {
  static const char* const dav1d = heifDecoderId("dav1d");
  static const char* const aom = heifDecoderId("aom");
  return decoder == Decoder::kHeifDav1d ? dav1d : aom;
}

bool decodeWithOxel(oxelCodecChoice choice, const uint8_t* data, size_t size, int threads, Rgba* out,
                    std::string* error) {
  oxelDecoder* decoder = oxelDecoderCreate();
  if (!decoder) {
    *error = "oxelDecoderCreate failed";
    return false;
  }
  decoder->codecChoice = choice;
  decoder->maxThreads = threads;
  bool ok = false;
  oxelRGBImage rgb;
  memset(&rgb, 0, sizeof(rgb));
  // The chain stops at the first step that fails, and the else branch below then reports the
  // decoder's own diagnostic text.
  if (oxelDecoderSetIOMemory(decoder, data, size) == OXEL_RESULT_OK && oxelDecoderParse(decoder) == OXEL_RESULT_OK &&
      oxelDecoderNextImage(decoder) == OXEL_RESULT_OK) {
    // Defaults are taken from the decoded picture, so format and depth are set after them. Depth 8
    // gives 4 bytes per pixel even for a 10-bit picture, which the row copy counts on.
    oxelRGBImageSetDefaults(&rgb, decoder->image);
    rgb.format = OXEL_RGB_FORMAT_RGBA;
    rgb.depth = 8;
    rgb.maxThreads = threads;
    oxelResult result = oxelRGBImageAllocatePixels(&rgb);
    if (result == OXEL_RESULT_OK) result = oxelImageYUVToRGB(decoder->image, &rgb);
    if (result == OXEL_RESULT_OK) {
      ok = true;
      // A null `out` skips only this copy; the conversion above has already run, so timed runs
      // include it.
      if (out) {
        out->width = rgb.width;
        out->height = rgb.height;
        // Widened to size_t before multiplying: 40000x30000 pixels need 4,800,000,000 bytes, more
        // than 32 bits hold.
        out->pixels.resize(size_t{rgb.width} * rgb.height * 4);
        for (uint32_t y = 0; y < rgb.height; ++y)
          memcpy(out->pixels.data() + size_t{y} * rgb.width * 4, rgb.pixels + size_t{y} * rgb.rowBytes,
                 size_t{rgb.width} * 4);
      }
    } else {
      *error = std::string("YUV to RGB: ") + oxelResultToString(result);
    }
    oxelRGBImageFreePixels(&rgb);
  } else {
    *error = decoder->diag.error;
  }
  // Destroyed last, since the conversion reads decoder->image and the error text comes from
  // decoder->diag.
  oxelDecoderDestroy(decoder);
  return ok;
}

bool decodeWithHeif(const char* decoderId, const uint8_t* data, size_t size, int threads, Rgba* out,
                    std::string* error) {
  heif_context* context = heif_context_alloc();
  heif_context_set_max_decoding_threads(context, threads);
  heif_image_handle* handle = nullptr;
  heif_image* image = nullptr;
  heif_decoding_options* options = heif_decoding_options_alloc();
  options->decoder_id = decoderId;
  options->convert_hdr_to_8bit = 1;
  // The context refers to the caller's bytes instead of copying them, so `data` must stay valid
  // until heif_context_free below.
  heif_error err = heif_context_read_from_memory_without_copy(context, data, size, nullptr);
  if (err.code == heif_error_Ok) err = heif_context_get_primary_image_handle(context, &handle);
  if (err.code == heif_error_Ok)
    err = heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, options);
  bool ok = err.code == heif_error_Ok;
  if (!ok) {
    *error = std::string("libheif: ") + err.message;
  } else if (heif_image_get_bits_per_pixel_range(image, heif_channel_interleaved) != 8) {
    *error = "libheif did not give 8-bit RGBA";
    // The image exists here although the call fails, so control falls through to the shared
    // release code instead of returning.
    ok = false;
  } else if (out) {
    int stride = 0;
    const uint8_t* pixels = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
    out->width = static_cast<uint32_t>(heif_image_get_primary_width(image));
    out->height = static_cast<uint32_t>(heif_image_get_primary_height(image));
    out->pixels.resize(size_t{out->width} * out->height * 4);
    for (uint32_t y = 0; y < out->height; ++y)
      memcpy(out->pixels.data() + size_t{y} * out->width * 4, pixels + size_t{y} * static_cast<size_t>(stride),
             size_t{out->width} * 4);
  }
  // Both pointers start null and are set only by the steps that succeeded, so this cleanup serves
  // every outcome.
  if (image) heif_image_release(image);
  if (handle) heif_image_handle_release(handle);
  heif_decoding_options_free(options);
  heif_context_free(context);
  return ok;
}

}  // namespace

// These names become part of the benchmark names by which the timing results are looked up, so
// they must stay distinct.
const char* decoderName(Decoder decoder) {
  switch (decoder) {
    case Decoder::kOurs:
      return "ours";
    case Decoder::kOursAom:
      return "ours_aom";
    case Decoder::kHeifDav1d:
      return "heif_dav1d";
    case Decoder::kHeifAom:
      return "heif_aom";
  }
  return "?";
}

bool decoderAvailable(Decoder decoder) {
  if (decoder == Decoder::kOurs || decoder == Decoder::kOursAom) return true;
  return heifDecoderIdFor(decoder) != nullptr;
}

bool decodeToRgba(Decoder decoder, const uint8_t* data, size_t size, int threads, Rgba* out, std::string* error) {
  switch (decoder) {
    case Decoder::kOurs:
      return decodeWithOxel(OXEL_CODEC_CHOICE_AUTO, data, size, threads, out, error);
    case Decoder::kOursAom:
      return decodeWithOxel(OXEL_CODEC_CHOICE_AOM, data, size, threads, out, error);
    case Decoder::kHeifDav1d:
    case Decoder::kHeifAom: {
      const char* id = heifDecoderIdFor(decoder);
      if (!id) {
        *error = "libheif has no such AV1 decoder";
        return false;
      }
      return decodeWithHeif(id, data, size, threads, out, error);
    }
  }
  return false;
}

double psnr(const Rgba& a, const Rgba& b) {
  // Compares byte counts, not shapes: 2x8 and 4x4 would pass, so the caller compares width and
  // height first. The 0.0 falls below the caller's minimum and counts as disagreement.
  if (a.pixels.size() != b.pixels.size() || a.pixels.empty()) return 0.0;
  double sum = 0.0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    const double d = static_cast<double>(a.pixels[i]) - b.pixels[i];
    sum += d * d;
  }
  // Identical pictures would divide by zero below; infinity passes any minimum.
  if (sum == 0.0) return INFINITY;
  // With every byte off by 1, sum equals the byte count and the result is 10 * log10(65025), about
  // 48.1 dB; off by 3 gives about 38.6 dB, under the caller's limit of 40.
  return 10.0 * log10(255.0 * 255.0 * static_cast<double>(a.pixels.size()) / sum);
}

}  // namespace oxel::bench::peer
