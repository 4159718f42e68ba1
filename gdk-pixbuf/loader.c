/* The gdk-pixbuf loader module for AVIF: stills are decoded while their
 * bytes arrive, rows shown as they become final; sequences become
 * animations once the whole file is there. Only liboxel's public API is
 * used. */
#include <stdio.h>
#include <string.h>

#include "animation.h"
#include "frame.h"

typedef enum LoadState {
  kStateParse,     /* waiting for the boxes */
  kStateDecode,    /* a still: its pixbuf is prepared, rows arriving */
  kStateWholeFile, /* a sequence: collecting the file for the animation */
  kStateDone,      /* the picture is complete */
  kStateSizeOnly   /* the caller wanted the size alone */
} LoadState;

typedef struct LoadContext {
  GdkPixbufModuleSizeFunc sizeFunc;
  GdkPixbufModulePreparedFunc preparedFunc;
  GdkPixbufModuleUpdatedFunc updatedFunc;
  gpointer userData;
  GByteArray* bytes; /* everything that arrived */
  gboolean ended;    /* no more bytes will arrive */
  guint64 wantedEnd; /* the decoder waits for the bytes up to here */
  oxelDecoder* decoder;
  LoadState state;
  OxelGeometry geometry;
  int width; /* the shown size asked for */
  int height;
  OxelFrameWriter writer;
  gboolean writerReady;
  gboolean failed; /* an error was reported; stop_load only cleans up */
} LoadContext;

/* The decoder's reader over the bytes that have arrived. Not persistent:
 * the array moves as it grows, between decoder calls only. */
typedef struct ArrivingIO {
  oxelIO io; /* first member: the decoder sees &arriving->io */
  LoadContext* context;
} ArrivingIO;

static oxelResult arrivingRead(oxelIO* io, uint32_t readFlags, uint64_t offset, size_t size, oxelROData* out) {
  (void)readFlags;
  LoadContext* context = ((ArrivingIO*)io)->context;
  const uint64_t arrived = context->bytes->len;
  if (context->ended) {
    /* The file ends first: what is left of it, nothing past its end; the
     * decoder then says which box or item was cut short. */
    if (offset > arrived) offset = arrived;
    if (size > arrived - offset) size = (size_t)(arrived - offset);
  } else if (offset > arrived || size > arrived - offset) {
    const uint64_t end = size > G_MAXUINT64 - offset ? G_MAXUINT64 : offset + size;
    if (end > context->wantedEnd) context->wantedEnd = end;
    return OXEL_RESULT_WAITING_ON_IO;
  }
  out->data = context->bytes->data + offset;
  out->size = size;
  return OXEL_RESULT_OK;
}

static void arrivingDestroy(oxelIO* io) { g_free(io); }

/* A decoder set up as a viewer wants it: every core, files that break an
 * optional rule shown anyway, metadata the pixbuf cannot carry skipped. */
static oxelDecoder* viewerDecoder(GError** error) {
  oxelDecoder* decoder = oxelDecoderCreate();
  if (!decoder) {
    oxelSetError(error, OXEL_RESULT_OUT_OF_MEMORY, NULL);
    return NULL;
  }
  decoder->maxThreads = (int32_t)g_get_num_processors();
  decoder->strictFlags = OXEL_STRICT_DISABLED;
  decoder->ignoreExif = 1;
  decoder->ignoreXMP = 1;
  return decoder;
}

static gpointer beginLoad(GdkPixbufModuleSizeFunc sizeFunc, GdkPixbufModulePreparedFunc preparedFunc,
                          GdkPixbufModuleUpdatedFunc updatedFunc, gpointer userData, GError** error) {
  oxelDecoder* decoder = viewerDecoder(error);
  if (!decoder) return NULL;
  LoadContext* context = g_new0(LoadContext, 1);
  context->sizeFunc = sizeFunc;
  context->preparedFunc = preparedFunc;
  context->updatedFunc = updatedFunc;
  context->userData = userData;
  context->bytes = g_byte_array_new();
  context->decoder = decoder;
  context->state = kStateParse;
  ArrivingIO* arriving = g_new0(ArrivingIO, 1);
  arriving->io.read = arrivingRead;
  arriving->io.destroy = arrivingDestroy;
  arriving->context = context;
  oxelDecoderSetIO(decoder, &arriving->io); /* the decoder owns it now */
  decoder->allowIncremental = 1;
  return context;
}

static void freeContext(LoadContext* context) {
  if (context->writerReady) oxelFrameWriterClear(&context->writer);
  if (context->decoder) oxelDecoderDestroy(context->decoder);
  if (context->bytes) g_byte_array_unref(context->bytes);
  g_free(context);
}

/* The size to decode to: what the caller asked for when it is smaller,
 * else the picture's own (gdk-pixbuf enlarges by itself). */
static void chooseSize(LoadContext* context) {
  int width = (int)context->geometry.width;
  int height = (int)context->geometry.height;
  if (context->sizeFunc) context->sizeFunc(&width, &height, context->userData);
  if (width <= 0 || height <= 0) {
    context->width = context->height = 0;
    return;
  }
  const gboolean smaller = (uint32_t)width <= context->geometry.width && (uint32_t)height <= context->geometry.height;
  context->width = smaller ? width : (int)context->geometry.width;
  context->height = smaller ? height : (int)context->geometry.height;
}

static gboolean parsed(LoadContext* context, GError** error) {
  oxelDecoder* decoder = context->decoder;
  oxelGeometryFromImage(decoder->image, &context->geometry);
  if (context->geometry.width == 0 || context->geometry.height == 0) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "The picture has no pixels");
    return FALSE;
  }
  chooseSize(context);
  if (context->width == 0) {
    context->state = kStateSizeOnly;
    return TRUE;
  }
  if (decoder->imageCount > 1) {
    context->state = kStateWholeFile;
    return TRUE;
  }
  float headroom = 0.0f;
  const gboolean throughGainMap = oxelSdrHeadroomOfHdrBase(decoder->image, &headroom);
  if (throughGainMap) {
    /* The gain map picture is decoded only for this; a reset makes the
     * decoder take it along. */
    decoder->imageContentToDecode |= OXEL_IMAGE_CONTENT_GAIN_MAP;
    const oxelResult result = oxelDecoderReset(decoder);
    if (result != OXEL_RESULT_OK) {
      oxelSetError(error, result, &decoder->diag);
      return FALSE;
    }
  }
  if (!oxelFrameWriterInit(&context->writer, &context->geometry, context->width, context->height,
                           decoder->alphaPresent != 0, &decoder->image->icc, error))
    return FALSE;
  context->writerReady = TRUE;
  context->writer.throughGainMap = throughGainMap;
  context->writer.headroom = headroom;
  if (context->preparedFunc) context->preparedFunc(context->writer.pixbuf, NULL, context->userData);
  context->state = kStateDecode;
  return TRUE;
}

static gboolean placeRows(LoadContext* context, uint32_t finalRows, GError** error) {
  const oxelImage* image = context->decoder->image;
  if (image->width != context->geometry.codedWidth || image->height != context->geometry.codedHeight) {
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                "The decoded frame is %ux%u, not the %ux%u the file declares", image->width, image->height,
                context->geometry.codedWidth, context->geometry.codedHeight);
    return FALSE;
  }
  OxelArea updated;
  if (!oxelFrameWriterPlace(&context->writer, image, finalRows, &updated, error)) return FALSE;
  if (updated.height > 0 && context->updatedFunc)
    context->updatedFunc(context->writer.pixbuf, updated.x, updated.y, updated.width, updated.height,
                         context->userData);
  return TRUE;
}

/* Takes the decoder as far as the bytes that arrived allow. */
static gboolean advance(LoadContext* context, GError** error) {
  oxelDecoder* decoder = context->decoder;
  for (;;) {
    context->wantedEnd = 0;
    oxelResult result;
    switch (context->state) {
      case kStateParse:
        result = oxelDecoderParse(decoder);
        if (result == OXEL_RESULT_WAITING_ON_IO) return TRUE;
        if (result != OXEL_RESULT_OK) break;
        if (!parsed(context, error)) return FALSE;
        continue;
      case kStateDecode:
        result = oxelDecoderNextImage(decoder);
        if (result == OXEL_RESULT_WAITING_ON_IO) return placeRows(context, oxelDecoderDecodedRowCount(decoder), error);
        if (result != OXEL_RESULT_OK) break;
        if (!placeRows(context, decoder->image->height, error)) return FALSE;
        context->state = kStateDone;
        return TRUE;
      default:
        return TRUE;
    }
    oxelSetError(error, result, &decoder->diag);
    return FALSE;
  }
}

static gboolean loadIncrement(gpointer data, const guchar* buf, guint size, GError** error) {
  LoadContext* context = data;
  if (context->failed) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED, "The AVIF file failed to load already");
    return FALSE;
  }
  /* Bytes after a complete picture, or after the size the caller wanted
   * alone, change nothing. */
  if (context->state == kStateDone || context->state == kStateSizeOnly) return TRUE;
  if (size > G_MAXUINT - context->bytes->len) {
    /* A GByteArray holds up to 4 GiB; growing past that would abort. */
    g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                        "The AVIF file is larger than the 4 GiB this loader holds");
    context->failed = TRUE;
    return FALSE;
  }
  g_byte_array_append(context->bytes, buf, size);
  /* Until the bytes the decoder last waited for are there, it would only
   * wait again. */
  if (context->bytes->len < context->wantedEnd) return TRUE;
  if (!advance(context, error)) context->failed = TRUE;
  return !context->failed;
}

/* The animation of a sequence whose bytes are all there. */
static gboolean finishSequence(LoadContext* context, GError** error) {
  oxelDecoder* decoder = viewerDecoder(error);
  if (!decoder) return FALSE;
  GBytes* file = g_byte_array_free_to_bytes(context->bytes);
  context->bytes = NULL;
  gsize size;
  const guint8* bytes = g_bytes_get_data(file, &size);
  oxelResult result = oxelDecoderSetIOMemory(decoder, bytes, size);
  if (result == OXEL_RESULT_OK) result = oxelDecoderParse(decoder);
  if (result != OXEL_RESULT_OK) {
    oxelSetError(error, result, &decoder->diag);
    oxelDecoderDestroy(decoder);
    g_bytes_unref(file);
    return FALSE;
  }
  OxelAnimation* animation = oxelAnimationNew(decoder, file, context->width, context->height, error);
  g_bytes_unref(file);
  if (!animation) return FALSE;
  GdkPixbuf* first = oxelAnimationFirstFrame(animation);
  if (context->preparedFunc) context->preparedFunc(first, GDK_PIXBUF_ANIMATION(animation), context->userData);
  if (context->updatedFunc) context->updatedFunc(first, 0, 0, context->width, context->height, context->userData);
  g_object_unref(animation);
  context->state = kStateDone;
  return TRUE;
}

static gboolean stopLoad(gpointer data, GError** error) {
  LoadContext* context = data;
  if (context->failed) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED, "The AVIF file failed to load");
    freeContext(context);
    return FALSE;
  }
  context->ended = TRUE;
  gboolean ok = advance(context, error);
  if (ok && context->state == kStateWholeFile) ok = finishSequence(context, error);
  if (ok && context->state != kStateDone && context->state != kStateSizeOnly) {
    /* Every read is answered once the file has ended, so the decoder has
     * said why it stopped; this is a guard. */
    g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "The AVIF file ends early");
    ok = FALSE;
  }
  freeContext(context);
  return ok;
}

/* Whole-file loading, through the incremental path. */
typedef struct Loaded {
  GdkPixbuf* pixbuf;
  GdkPixbufAnimation* animation;
} Loaded;

static void keepPrepared(GdkPixbuf* pixbuf, GdkPixbufAnimation* animation, gpointer userData) {
  Loaded* loaded = userData;
  g_set_object(&loaded->pixbuf, pixbuf);
  g_set_object(&loaded->animation, animation);
}

static gboolean loadFile(FILE* file, Loaded* loaded, GError** error) {
  memset(loaded, 0, sizeof *loaded);
  LoadContext* context = beginLoad(NULL, keepPrepared, NULL, loaded, error);
  if (!context) return FALSE;
  guchar chunk[65536];
  size_t n;
  gboolean ok = TRUE;
  while (ok && (n = fread(chunk, 1, sizeof chunk, file)) > 0) ok = loadIncrement(context, chunk, (guint)n, error);
  if (ok && ferror(file)) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED, "Cannot read the AVIF file");
    ok = FALSE;
  }
  if (ok) {
    ok = stopLoad(context, error);
  } else {
    freeContext(context);
  }
  if (!ok) {
    g_clear_object(&loaded->pixbuf);
    g_clear_object(&loaded->animation);
  }
  return ok;
}

static GdkPixbuf* load(FILE* file, GError** error) {
  Loaded loaded;
  if (!loadFile(file, &loaded, error)) return NULL;
  g_clear_object(&loaded.animation);
  return loaded.pixbuf;
}

static GdkPixbufAnimation* loadAnimation(FILE* file, GError** error) {
  Loaded loaded;
  if (!loadFile(file, &loaded, error)) return NULL;
  GdkPixbufAnimation* animation = loaded.animation ? loaded.animation : gdk_pixbuf_non_anim_new(loaded.pixbuf);
  g_clear_object(&loaded.pixbuf);
  return animation;
}

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module);
G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info);

void fill_vtable(GdkPixbufModule* module) {
  module->load = load;
  module->begin_load = beginLoad;
  module->stop_load = stopLoad;
  module->load_increment = loadIncrement;
  module->load_animation = loadAnimation;
}

void fill_info(GdkPixbufFormat* info) {
  /* The file type box: its 4-byte size, then "ftyp" and the major brand. */
  static GdkPixbufModulePattern signature[] = {
      {"    ftypavif", "xxxx        ", 100},
      {"    ftypavis", "xxxx        ", 100},
      {NULL, NULL, 0},
  };
  static gchar* mimeTypes[] = {"image/avif", "image/avif-sequence", NULL};
  static gchar* extensions[] = {"avif", "avifs", NULL};
  info->name = "avif";
  info->signature = signature;
  info->description = "AVIF image (oxel)";
  info->mime_types = mimeTypes;
  info->extensions = extensions;
  info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
  info->license = "";
}
