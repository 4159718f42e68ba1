/*
 * _oxel: the extension module behind the Python package oxel, over the
 * library's C API.
 *
 * Everything the library does (parsing, decoding, scaling, colour
 * conversion, encoding) runs with the GIL released, on copies of the
 * caller's bytes, so other Python threads run meanwhile and nothing the
 * library reads can change under it.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "oxel/oxel.h"
#include "shown_crop.h"

/* Created once by PyInit__oxel, which keeps a reference of its own here, so raiseError can still
   use the class if a caller deletes the module's attribute. */
static PyObject* OxelError; /* oxel.Error */

/* All online cores, as the tool uses by default. */
static int threadCount(int threads) {
  /* An explicit request passes through unchanged, even above 64; only the default taken from the
     core count is capped. Zero and negative values both select that default, and a failed sysconf
     (-1) ends as one thread. */
  if (threads > 0) return threads;
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  if (cores < 1) return 1;
  return cores > 64 ? 64 : (int)cores;
}

/* Raises oxel.Error with .code and .message; the message is the library's
 * diagnostic text when it left one, else the text of the result. */
static PyObject* raiseError(oxelResult result, const char* diag) {
  /* An empty diag counts as no text, so callers may pass a zeroed buffer as well as null. */
  const char* message = (diag && diag[0]) ? diag : oxelResultToString(result);
  /* The exception is built as an instance first, because the two attributes have to be set on it
     before it is raised. */
  PyObject* error = PyObject_CallFunction(OxelError, "s", message);
  if (!error) return NULL;
  PyObject* code = PyLong_FromLong((long)result);
  PyObject* text = PyUnicode_FromString(message);
  /* If a step fails here, Python's own exception (out of memory, say) is already set and is raised
     in place of oxel.Error. */
  if (!code || !text || PyObject_SetAttrString(error, "code", code) < 0 ||
      PyObject_SetAttrString(error, "message", text) < 0) {
    Py_XDECREF(code);
    Py_XDECREF(text);
    Py_DECREF(error);
    return NULL;
  }
  Py_DECREF(code);
  Py_DECREF(text);
  /* PyErr_SetObject takes its own reference, so ours is dropped next. The result is NULL on each
     path, which lets a caller return this function's value directly. */
  PyErr_SetObject(OxelError, error);
  Py_DECREF(error);
  return NULL;
}

/* ------------------------------------------------------------------------ */
/* Image                                                                     */
/* ------------------------------------------------------------------------ */

typedef struct {
  /* Instances are made by imageFromJob, which fills in each field. The type is read-only from
     Python, and Image_getbuffer hands out pointers into the object, so pixels, size and samples
     must not change after construction. */
  PyObject_HEAD
  uint8_t* pixels; /* oxelRGBImageAllocatePixels' block, packed rows */
  Py_ssize_t size;
  /* For example, 10x4 RGB at 16 bits with packed rows is 10 * 3 * 2 * 4 = 240 bytes, hence 120
     samples. */
  Py_ssize_t samples;  /* size / itemsize, the shape of the buffer */
  /* The layout of the decoded buffer, chosen by the caller; depth is what the file was coded with.
     A 10-bit file read with bits=8 has bits 8 and depth 10. */
  uint32_t bits;       /* of the samples: 8, or 16 in machine byte order */
  uint32_t width;
  uint32_t height;
  uint32_t channels;
  uint32_t depth; /* of the file */
  char monochrome; /* coded 4:0:0 (a T_BOOL member) */
  int frames;
  int repetitionCount; /* plays after the first, or OXEL_REPETITION_COUNT_* */
  /* A tuple of floats, one per frame. This and the object fields below hold owned references and
     use None for an absent value, so NULL occurs only while imageFromJob is building the object. */
  PyObject* durations;
  PyObject* icc;
  PyObject* exif;
  PyObject* xmp;
  PyObject* cicp;
  PyObject* gainMap;
  PyObject* crop;    /* (x, y, width, height) or None */
  int rotation;      /* degrees anticlockwise */
  PyObject* mirror;  /* 0 (top to bottom), 1 (left to right) or None */
} ImageObject;

static void Image_dealloc(ImageObject* self) {
  /* The pixels come from the library's allocator and so go back through oxelFree, not through free
     or PyMem_Free. */
  oxelFree(self->pixels);
  /* Py_XDECREF, because imageFromJob releases a half-built object through here when one of its
     values could not be made. */
  Py_XDECREF(self->durations);
  Py_XDECREF(self->icc);
  Py_XDECREF(self->exif);
  Py_XDECREF(self->xmp);
  Py_XDECREF(self->cicp);
  Py_XDECREF(self->gainMap);
  Py_XDECREF(self->crop);
  Py_XDECREF(self->mirror);
  Py_TYPE(self)->tp_free((PyObject*)self);
}

/* The pixels as one read-only run of samples, rows top to bottom: bytes
 * ("B"), or for 16-bit samples unsigned shorts ("H") in machine order. */
static int Image_getbuffer(ImageObject* self, Py_buffer* view, int flags) {
  /* PyBuffer_FillInfo covers plain bytes, and its 1 marks them read-only, so it refuses writable
     requests by itself. It has no way to describe 2-byte items, which is why the 16-bit case is
     filled in by hand below. */
  if (self->bits == 8)
    return PyBuffer_FillInfo(view, (PyObject*)self, self->pixels, self->size, 1, flags);
  if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) {
    PyErr_SetString(PyExc_BufferError, "oxel.Image is read-only");
    /* The buffer protocol requires obj to be NULL when a request fails. */
    view->obj = NULL;
    return -1;
  }
  view->buf = self->pixels;
  /* The view owns a reference to the Image, which keeps the pixels alive until the consumer
     releases the view, even if the Image is dropped earlier. */
  view->obj = (PyObject*)self;
  Py_INCREF(self);
  view->len = self->size;
  view->readonly = 1;
  view->itemsize = 2;
  /* Format, shape and strides are given only when the flags ask for them and are NULL otherwise,
     as the protocol demands. The length in bytes is right in either case. */
  view->format = (flags & PyBUF_FORMAT) ? "H" : NULL;
  view->ndim = 1;
  /* The shape points into the object rather than to a temporary, so it stays valid as long as the
     reference taken above. */
  view->shape = (flags & PyBUF_ND) ? &self->samples : NULL;
  /* Samples are contiguous, so the stride equals the item size (2) and can point at that field of
     the view itself. */
  view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? &view->itemsize : NULL;
  view->suboffsets = NULL;
  view->internal = NULL;
  return 0;
}

/* No release function is needed: a view allocates nothing, and PyBuffer_Release drops the
   reference held in obj. */
static PyBufferProcs Image_as_buffer = {(getbufferproc)Image_getbuffer, NULL};

/* Pillow's names of the layouts, by channel count. */
static const char* modeName(uint32_t channels) {
  /* Indexed by channel count, with an empty name for 0; counts above 4 also get the empty name
     instead of reading past the table. */
  static const char* const kNames[] = {"", "L", "LA", "RGB", "RGBA"};
  return channels <= 4 ? kNames[channels] : "";
}

static PyObject* Image_get_has_alpha(ImageObject* self, void* closure) {
  (void)closure;
  /* Alpha exists exactly in the even layouts, LA (2) and RGBA (4). */
  return PyBool_FromLong(self->channels == 2 || self->channels == 4);
}
static PyObject* Image_get_mode(ImageObject* self, void* closure) {
  (void)closure;
  return PyUnicode_FromString(modeName(self->channels));
}

static PyGetSetDef Image_getset[] = {
    {"has_alpha", (getter)Image_get_has_alpha, NULL, "True when the pixels carry alpha", NULL},
    {"mode", (getter)Image_get_mode, NULL,
     "\"RGB\" or \"RGBA\" (\"L\" or \"LA\" for gray=True), as Pillow names the layout", NULL},
    {NULL, NULL, NULL, NULL, NULL}};

#define OXEL_MEMBER(name, type, field, doc) {name, type, offsetof(ImageObject, field), READONLY, doc}
/* The type code must match the C type of the field, since Python reads the raw memory at that
   offset: T_UINT an unsigned int, T_INT an int, T_BOOL a single char. Change both together when a
   field changes. */
static PyMemberDef Image_members[] = {
    OXEL_MEMBER("width", T_UINT, width, "width in pixels (after max_size)"),
    OXEL_MEMBER("height", T_UINT, height, "height in pixels (after max_size)"),
    OXEL_MEMBER("depth", T_UINT, depth, "bits per sample of the file"),
    OXEL_MEMBER("monochrome", T_BOOL, monochrome, "True when the file codes gray (4:0:0)"),
    OXEL_MEMBER("bits", T_UINT, bits, "bits of each buffer sample: 8 or 16"),
    OXEL_MEMBER("frames", T_INT, frames, "number of images in the file"),
    OXEL_MEMBER("durations", T_OBJECT, durations, "seconds each frame is shown"),
    OXEL_MEMBER("repetition_count", T_INT, repetitionCount,
                "plays after the first: -1 forever, -2 when the file does not say"),
    OXEL_MEMBER("icc", T_OBJECT, icc, "ICC profile (bytes) or None"),
    OXEL_MEMBER("exif", T_OBJECT, exif, "Exif payload (bytes) or None"),
    OXEL_MEMBER("xmp", T_OBJECT, xmp, "XMP packet (bytes) or None"),
    OXEL_MEMBER("cicp", T_OBJECT, cicp, "(primaries, transfer, matrix) codes"),
    OXEL_MEMBER("gain_map", T_OBJECT, gainMap, "gain map metadata (dict) or None"),
    OXEL_MEMBER("crop", T_OBJECT, crop,
                "clean aperture as (x, y, width, height) of the pixels, or None; apply first"),
    OXEL_MEMBER("rotation", T_INT, rotation, "degrees to turn anticlockwise after the crop (0, 90, 180, 270)"),
    OXEL_MEMBER("mirror", T_OBJECT, mirror,
                "after the rotation, flip 0: top to bottom, 1: left to right; or None"),
    {NULL, 0, 0, 0, NULL}};
#undef OXEL_MEMBER

static PyObject* Image_repr(ImageObject* self) {
  return PyUnicode_FromFormat("<oxel.Image %ux%u %s depth %u, %d frame(s)>", self->width,
                              self->height, modeName(self->channels), self->depth, self->frames);
}

/* There is no tp_new, and a static type derived directly from object does not inherit one, so
   Python code cannot create an empty oxel.Image with null pixels. */
static PyTypeObject ImageType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "oxel.Image",
    .tp_basicsize = sizeof(ImageObject),
    .tp_dealloc = (destructor)Image_dealloc,
    .tp_repr = (reprfunc)Image_repr,
    .tp_as_buffer = &Image_as_buffer,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "A decoded frame: interleaved samples (L, LA, RGB or RGBA) through the buffer protocol.",
    .tp_getset = Image_getset,
    .tp_members = Image_members,
};

/* ------------------------------------------------------------------------ */
/* Decoding                                                                  */
/* ------------------------------------------------------------------------ */

/* What a decode needs, filled with the GIL held; the results come back in
 * the same record. */
typedef struct {
  /* input: either bytes (owned copy) or a file name */
  uint8_t* data;
  size_t size;
  /* Borrowed from the encoded path object that decodeCommon holds until the job is freed. When it
     is null the decoder reads data and size instead. */
  const char* path;
  int frame;
  /* Bounds the longer side of the picture as shown; smaller pictures are not enlarged. */
  uint32_t maxSize; /* 0: full size */
  uint32_t bits;    /* of the RGB samples */
  int strict;       /* the library's optional conformance checks */
  int threads;
  int gray;         /* 4:0:0 files as gray samples */
  int parseOnly;    /* describe the file, decode nothing */
  /* output */
  oxelResult result;
  char diag[OXEL_DIAGNOSTICS_ERROR_BUFFER_SIZE];
  /* Stays alive after runDecode, because building the Python result still reads the decoder's
     image. */
  oxelDecoder* decoder;
  oxelImage* image; /* the frame, own copy */
  /* Meaningful only while hasCrop is set. It is in coded pixels at first and in scaled pixels once
     max_size has shrunk the picture. */
  oxelCropRect crop;
  oxelBool hasCrop;
  /* Its pixels belong to the job until imageFromJob moves them into the Image and nulls the
     pointer here. */
  oxelRGBImage rgb;
  /* Seconds, with frames entries; from calloc, so released with free and not with PyMem_RawFree. */
  double* durations;
  int frames;
  int repetitionCount;
} DecodeJob;

/* round(side * numerator / denominator), at least 1 unless side is 0. */
static uint32_t scaledSide(uint32_t side, uint32_t numerator, uint32_t denominator) {
  /* The product is taken in 64 bits, and adding half the denominator rounds to nearest. A side of
     3000 scaled by 1000/4000 gives (3000000 + 2000) / 4000 = 750. */
  const uint64_t v = ((uint64_t)side * numerator + denominator / 2) / denominator;
  /* Keeps very thin pictures from vanishing: a side of 1 scaled by 100/5000 gives 2600 / 5000 = 0,
     which becomes 1. */
  if (v < 1 && side) return 1;
  return v > UINT32_MAX ? UINT32_MAX : (uint32_t)v;
}

/* Records a failure. The text is copied because some callers pass a buffer on their own stack;
   null leaves it empty, and raiseError then falls back to the text of the result. */
static void setDiag(DecodeJob* job, oxelResult result, const char* text) {
  job->result = result;
  snprintf(job->diag, sizeof job->diag, "%s", text ? text : "");
}

/* The clean aperture as a crop of the coded pixels, when it is one, with
 * an edge between pixels rounded as the tool rounds it, so that a file read
 * leniently shows what the tool shows. */
static void findCrop(DecodeJob* job, const oxelImage* image) {
  /* Leaves hasCrop at the zero set by decodeCommon's memset, which cropOf reports as None. */
  if (!(image->transformFlags & OXEL_TRANSFORM_CLAP)) return;
  oxelDiagnostics ignored;
  int rounded;
  /* An aperture that cannot be expressed as a crop is not an error here: its diagnostics are
     dropped and the picture is reported without a crop. */
  job->hasCrop = oxelShownCrop(&image->clap, image->width, image->height, &job->crop, &rounded, &ignored);
}

/* Runs without the GIL. */
static void runDecode(DecodeJob* job) {
  /* Must touch no Python object. It reports through job alone, and a successful run never writes
     job->result, so success depends on the zeroed record meaning OXEL_RESULT_OK. */
  oxelDecoder* decoder = oxelDecoderCreate();
  /* Stored at once so that freeDecodeJob releases the decoder whichever return below is taken. */
  job->decoder = decoder;
  if (!decoder) {
    setDiag(job, OXEL_RESULT_OUT_OF_MEMORY, NULL);
    return;
  }
  decoder->maxThreads = job->threads;
  /* Strict decoding keeps the flags the decoder was created with; only the lenient case overrides
     them, and it has to do so before the parse. */
  if (!job->strict) decoder->strictFlags = OXEL_STRICT_DISABLED;
  oxelResult r = job->path ? oxelDecoderSetIOFile(decoder, job->path)
                           : oxelDecoderSetIOMemory(decoder, job->data, job->size);
  if (r == OXEL_RESULT_OK) r = oxelDecoderParse(decoder);
  if (r != OXEL_RESULT_OK) {
    setDiag(job, r, decoder->diag.error);
    return;
  }
  job->frames = decoder->imageCount;
  job->repetitionCount = decoder->repetitionCount;
  /* The count is known only after parsing, so the index is checked here and not in decodeCommon.
     Negative indices are refused rather than counted from the end. */
  if (job->frame < 0 || job->frame >= decoder->imageCount) {
    char text[128];
    snprintf(text, sizeof text, "frame %d out of range: the file has %d", job->frame,
             decoder->imageCount);
    setDiag(job, OXEL_RESULT_INVALID_ARGUMENT, text);
    return;
  }
  job->durations = (double*)calloc((size_t)(decoder->imageCount > 0 ? decoder->imageCount : 1),
                                   sizeof(double));
  if (!job->durations) {
    setDiag(job, OXEL_RESULT_OUT_OF_MEMORY, NULL);
    return;
  }
  /* A frame whose timing cannot be read keeps the 0.0 from calloc; this does not fail the decode. */
  for (int i = 0; i < decoder->imageCount; ++i) {
    oxelImageTiming timing;
    if (oxelDecoderNthImageTiming(decoder, i, &timing) == OXEL_RESULT_OK)
      job->durations[i] = timing.duration;
  }
  /* A probe stops here with job->image and rgb.pixels still null, so descriptionFromJob has to
     read the decoder's image. */
  if (job->parseOnly) {
    findCrop(job, decoder->image);
    return;
  }
  /* Right after the parse the next image is frame 0; other frames are reached by index. */
  r = job->frame == 0 ? oxelDecoderNextImage(decoder) : oxelDecoderNthImage(decoder, job->frame);
  if (r != OXEL_RESULT_OK) {
    setDiag(job, r, decoder->diag.error);
    return;
  }
  /* The frame's description and metadata outlive the decoder in a copy
   * of their own; its samples are converted where they are, unless they
   * are scaled, which replaces planes that may belong to the codec and so
   * works on a copy. */
  job->image = oxelImageCreateEmpty();
  /* The plane flags of 0 copy everything but the samples. */
  r = job->image ? oxelImageCopy(job->image, decoder->image, (oxelPlanesFlags)0) : OXEL_RESULT_OUT_OF_MEMORY;
  if (r != OXEL_RESULT_OK) {
    setDiag(job, r, NULL);
    return;
  }
  /* The source of the conversion: the decoder's own planes, or job->image once that has been
     scaled. The code below must go through this pointer and not assume either one. */
  const oxelImage* image = decoder->image;
  const uint32_t codedWidth = image->width, codedHeight = image->height;
  /* Done before any scaling, since the aperture is stated in coded pixels. */
  findCrop(job, image);
  if (job->maxSize) {
    /* max_size bounds the picture as shown (cropped, turned), as the
     * tool's --max-size does: the whole picture is scaled by the factors
     * that take the crop to that size, and the crop with it. */
    const oxelCropRect rect = job->hasCrop ? job->crop : (oxelCropRect){0, 0, codedWidth, codedHeight};
    /* The angle counts quarter turns, so an odd value (90 or 270 degrees) exchanges the shown
       width and height. */
    const int turned = (image->transformFlags & OXEL_TRANSFORM_IROT) && (image->irot.angle & 1);
    const uint32_t shownWidth = turned ? rect.height : rect.width;
    const uint32_t shownHeight = turned ? rect.width : rect.height;
    const uint32_t longest = shownWidth > shownHeight ? shownWidth : shownHeight;
    /* The limit only ever shrinks. A picture already within it keeps the decoder's planes and
       needs no second copy. */
    if (longest > job->maxSize) {
      /* The longer side becomes exactly maxSize and the other follows in proportion; a square gets
         maxSize on both sides. A 4000x3000 crop that is turned shows as 3000x4000, so a limit of
         1000 gives w = 750 and h = 1000. */
      uint32_t w = shownWidth >= shownHeight ? job->maxSize : scaledSide(shownWidth, job->maxSize, longest);
      uint32_t h = shownHeight >= shownWidth ? job->maxSize : scaledSide(shownHeight, job->maxSize, longest);
      /* Back from the shown orientation to that of the coded planes, since the turn itself is left
         to the caller. In the example above this gives 1000x750, matching the 4000x3000 crop. */
      if (turned) {
        const uint32_t t = w;
        w = h;
        h = t;
      }
      uint32_t fullWidth, fullHeight;
      oxelCropRect scaledRect;
      /* Takes the wanted size of the crop and yields the size to scale the whole picture to,
         together with the place of the crop inside it. */
      oxelShownCropScale(codedWidth, codedHeight, &rect, w, h, &fullWidth, &fullHeight, &scaledRect);
      /* Repeats the earlier copy, this time with the planes, so that job->image has samples of its
         own to scale. */
      r = oxelImageCopy(job->image, decoder->image, OXEL_PLANES_ALL);
      if (r != OXEL_RESULT_OK) {
        setDiag(job, r, NULL);
        return;
      }
      oxelDiagnostics diag;
      oxelDiagnosticsClearError(&diag);
      r = oxelImageScale(job->image, fullWidth, fullHeight, &diag);
      if (r != OXEL_RESULT_OK) {
        setDiag(job, r, diag.error);
        return;
      }
      image = job->image;
      /* Set even when the file has no aperture, in which case rect was the whole picture; hasCrop
         stays 0 then, and cropOf still reports None. */
      job->crop = scaledRect;
    }
  }
  /* The output takes its size from image, so this has to follow the scaling. */
  oxelRGBImageSetDefaults(&job->rgb, image);
  job->rgb.depth = job->bits;
  /* The gray request takes effect only for 4:0:0 files; a colour file still comes out as RGB or
     RGBA. Whether alpha is present comes from the decoded image, not from the caller. */
  if (job->gray && image->yuvFormat == OXEL_PIXEL_FORMAT_YUV400)
    job->rgb.format = image->alphaPlane ? OXEL_RGB_FORMAT_GRAYA : OXEL_RGB_FORMAT_GRAY;
  else
    job->rgb.format = image->alphaPlane ? OXEL_RGB_FORMAT_RGBA : OXEL_RGB_FORMAT_RGB;
  job->rgb.maxThreads = job->threads;
  /* Depth and format determine the bytes per pixel, so both are set before the allocation. If the
     conversion fails, the block stays in the job for freeDecodeJob. */
  r = oxelRGBImageAllocatePixels(&job->rgb);
  if (r == OXEL_RESULT_OK) r = oxelImageYUVToRGB(image, &job->rgb);
  if (r != OXEL_RESULT_OK) setDiag(job, r, NULL);
}

static void freeDecodeJob(DecodeJob* job) {
  /* Null when the decode stopped before allocating, and also when imageFromJob has taken the
     pixels over; without that check and the handover they would be freed twice. */
  if (job->rgb.pixels) oxelRGBImageFreePixels(&job->rgb);
  if (job->image) oxelImageDestroy(job->image);
  if (job->decoder) oxelDecoderDestroy(job->decoder);
  free(job->durations);
  /* Released after the decoder that was pointed at these bytes. Null for a path, which
     PyMem_RawFree accepts. */
  PyMem_RawFree(job->data);
}

static PyObject* bytesOrNone(const oxelRWData* data) {
  /* An empty payload counts as absent, so Python sees None and not b"". Like the helpers below,
     this returns a new reference, and NULL only with an exception set. */
  if (!data->size) Py_RETURN_NONE;
  return PyBytes_FromStringAndSize((const char*)data->data, (Py_ssize_t)data->size);
}

/* The gain map's metadata as a dict of floats, or None. */
static PyObject* gainMapDict(const oxelGainMap* g) {
  if (!g) Py_RETURN_NONE;
/* Turns a fraction into a double: 3/2 gives 1.5. A zero denominator gives 0.0 instead of an
   infinity or NaN. */
#define SF(f) ((f).d ? (double)(f).n / (double)(f).d : 0.0)
  PyObject* d = Py_BuildValue(
      "{s:(ddd),s:(ddd),s:(ddd),s:(ddd),s:(ddd),s:d,s:d,s:O}", "min", SF(g->gainMapMin[0]),
      SF(g->gainMapMin[1]), SF(g->gainMapMin[2]), "max", SF(g->gainMapMax[0]),
      SF(g->gainMapMax[1]), SF(g->gainMapMax[2]), "gamma", SF(g->gainMapGamma[0]),
      SF(g->gainMapGamma[1]), SF(g->gainMapGamma[2]), "base_offset", SF(g->baseOffset[0]),
      SF(g->baseOffset[1]), SF(g->baseOffset[2]), "alternate_offset",
      SF(g->alternateOffset[0]), SF(g->alternateOffset[1]), SF(g->alternateOffset[2]),
      "base_hdr_headroom", SF(g->baseHdrHeadroom), "alternate_hdr_headroom",
      SF(g->alternateHdrHeadroom), "use_base_color_space",
      g->useBaseColorSpace ? Py_True : Py_False);
#undef SF
  return d;
}

/* Degrees anticlockwise. */
static int rotationOf(const oxelImage* image) {
  /* The mask keeps the result to 0, 90, 180 or 270; an angle of 3 gives 270. */
  return (image->transformFlags & OXEL_TRANSFORM_IROT) ? 90 * (image->irot.angle & 3) : 0;
}

/* 0 (top to bottom), 1 (left to right) or None; a new reference. */
static PyObject* mirrorOf(const oxelImage* image) {
  if (image->transformFlags & OXEL_TRANSFORM_IMIR) return PyLong_FromLong(image->imir.axis ? 1 : 0);
  Py_RETURN_NONE;
}

/* (x, y, width, height) or None; a new reference. */
static PyObject* cropOf(const DecodeJob* job) {
  if (!job->hasCrop) Py_RETURN_NONE;
  return Py_BuildValue("(IIII)", job->crop.x, job->crop.y, job->crop.width, job->crop.height);
}

static PyObject* durationsOf(const DecodeJob* job) {
  /* The loop condition also covers a failed allocation: it does not run, and NULL is returned with
     the exception set. */
  PyObject* durations = PyTuple_New(job->frames);
  for (int i = 0; durations && i < job->frames; ++i) {
    PyObject* v = PyFloat_FromDouble(job->durations[i]);
    if (!v) {
      /* Dropping a partly filled tuple is fine, as its unset slots are NULL. Py_CLEAR also makes
         the return value NULL. */
      Py_CLEAR(durations);
      break;
    }
    /* Takes over the reference to v, so there is no decref here. */
    PyTuple_SET_ITEM(durations, i, v);
  }
  return durations;
}

/* What oxelDecoderParse tells of the file (its first frame), as a dict. */
static PyObject* descriptionFromJob(DecodeJob* job) {
  const oxelImage* image = job->decoder->image;
  /* The positions matter: values[0] to values[5] are used by index in the Py_BuildValue call
     below. */
  PyObject* values[] = {durationsOf(job), bytesOrNone(&image->icc), bytesOrNone(&image->exif),
                        bytesOrNone(&image->xmp), mirrorOf(image), cropOf(job)};
  PyObject* out = NULL;
  int ok = 1;
  /* A helper returns None for an absent item, so a NULL here means an exception is set and no dict
     should be built. */
  for (size_t i = 0; i < sizeof values / sizeof values[0]; ++i) ok = ok && values[i];
  if (ok)
    out = Py_BuildValue(
        "{s:I,s:I,s:I,s:O,s:O,s:i,s:O,s:i,s:O,s:O,s:O,s:i,s:O,s:O}", "width", image->width,
        "height", image->height, "depth", image->depth, "has_alpha",
        job->decoder->alphaPresent ? Py_True : Py_False, "monochrome",
        image->yuvFormat == OXEL_PIXEL_FORMAT_YUV400 ? Py_True : Py_False, "frames", job->frames,
        "durations", values[0], "repetition_count", job->repetitionCount, "icc", values[1], "exif",
        values[2], "xmp", values[3], "rotation", rotationOf(image), "mirror", values[4], "crop",
        values[5]);
  /* The \"O\" format took references of its own for the dict, so ours are dropped on success and
     failure alike. */
  for (size_t i = 0; i < sizeof values / sizeof values[0]; ++i) Py_XDECREF(values[i]);
  return out;
}

static PyObject* imageFromJob(DecodeJob* job) {
  /* PyObject_New does not clear the memory, so the object fields are nulled before anything can
     fail; Image_dealloc would otherwise decref garbage. */
  ImageObject* self = PyObject_New(ImageObject, &ImageType);
  if (!self) return NULL;
  self->crop = NULL;
  self->mirror = NULL;
  self->durations = self->icc = self->exif = self->xmp = self->cicp = self->gainMap = NULL;
  /* Moves ownership of the pixels without copying. From here on Image_dealloc frees them, also
     when a later step fails. */
  self->pixels = job->rgb.pixels;
  job->rgb.pixels = NULL; /* now the Image's */
  /* The size after any max_size scaling, in the coded orientation: crop, rotation and mirror are
     reported alongside and are not applied to the pixels. */
  self->width = job->rgb.width;
  self->height = job->rgb.height;
  self->channels = oxelRGBFormatChannelCount(job->rgb.format);
  self->size = (Py_ssize_t)job->rgb.rowBytes * job->rgb.height;
  self->bits = job->bits;
  self->samples = self->size / (job->bits == 16 ? 2 : 1);
  self->depth = job->image->depth;
  self->frames = job->frames;
  self->durations = durationsOf(job);
  self->icc = bytesOrNone(&job->image->icc);
  self->exif = bytesOrNone(&job->image->exif);
  self->xmp = bytesOrNone(&job->image->xmp);
  self->cicp = Py_BuildValue("(iii)", job->image->colorPrimaries,
                             job->image->transferCharacteristics, job->image->matrixCoefficients);
  /* Read from the decoder's image and not from the copy, which is one reason the decoder must
     outlive this call. */
  self->gainMap = gainMapDict(job->decoder->image ? job->decoder->image->gainMap : NULL);
  const oxelImage* image = job->image;
  self->monochrome = image->yuvFormat == OXEL_PIXEL_FORMAT_YUV400;
  self->repetitionCount = job->repetitionCount;
  self->rotation = rotationOf(image);
  self->mirror = mirrorOf(image);
  self->crop = cropOf(job);
  /* The values are checked together at the end, because absent data is None and only a failure
     leaves NULL. The decref runs Image_dealloc, which also frees the pixels moved above. */
  if (!self->durations || !self->icc || !self->exif || !self->xmp || !self->cicp ||
      !self->gainMap || !self->mirror || !self->crop) {
    Py_DECREF(self);
    return NULL;
  }
  return (PyObject*)self;
}

/* _oxel.decode_bytes(data, frame, max_size, threads) and
 * _oxel.decode_path(path, ...): oxel.decode picks one. */
static PyObject* decodeCommon(PyObject* source, int isPath, int frame, Py_ssize_t maxSize,
                              int bits, int strict, int threads, int gray, int parseOnly) {
  /* Checked before anything is acquired, so this return has nothing to release. */
  if (bits != 8 && bits != 16) {
    PyErr_Format(PyExc_ValueError, "bits must be 8 or 16, not %d", bits);
    return NULL;
  }
  DecodeJob job;
  /* The zeroing matters: freeDecodeJob tells by null pointers what was acquired, and runDecode
     leaves result and hasCrop alone when there is nothing to report. */
  memset(&job, 0, sizeof job);
  job.frame = frame;
  job.bits = (uint32_t)bits;
  job.strict = strict;
  /* Zero and negative sizes mean full size; sizes beyond 32 bits are clamped rather than
     truncated, which could have turned a huge limit into a tiny one. */
  job.maxSize = maxSize > 0 ? (maxSize > UINT32_MAX ? UINT32_MAX : (uint32_t)maxSize) : 0;
  job.threads = threadCount(threads);
  job.gray = gray;
  job.parseOnly = parseOnly;
  PyObject* encodedPath = NULL;
  if (isPath) {
    /* Accepts str, bytes and os.PathLike, and gives a new bytes object in the file system
       encoding. */
    if (!PyUnicode_FSConverter(source, &encodedPath)) return NULL;
    /* Points into encodedPath, which is therefore released only after the job. */
    job.path = PyBytes_AS_STRING(encodedPath);
  } else {
    Py_buffer view;
    if (PyObject_GetBuffer(source, &view, PyBUF_SIMPLE) < 0) return NULL;
    job.size = (size_t)view.len;
    /* At least one byte is requested, so NULL always means out of memory and never an empty input. */
    job.data = (uint8_t*)PyMem_RawMalloc(job.size ? job.size : 1);
    if (!job.data) {
      PyBuffer_Release(&view);
      return PyErr_NoMemory();
    }
    memcpy(job.data, view.buf, job.size);
    /* The copy is complete, so the caller's object is free to change or resize again before the
       GIL is released. */
    PyBuffer_Release(&view);
  }
  /* From here to the end of the block no Python API that needs the GIL may be used; the job holds
     plain C data only. */
  Py_BEGIN_ALLOW_THREADS runDecode(&job);
  Py_END_ALLOW_THREADS
  PyObject* out = job.result != OXEL_RESULT_OK ? raiseError(job.result, job.diag)
                  : parseOnly                  ? descriptionFromJob(&job)
                                               : imageFromJob(&job);
  /* After the result is built, since both builders read from the job, and before encodedPath goes,
     since job.path points into it. */
  freeDecodeJob(&job);
  Py_XDECREF(encodedPath);
  return out;
}

static PyObject* py_decode(PyObject* module, PyObject* args, PyObject* kwargs) {
  (void)module;
  /* The order must match the format string: the path flag is required, and everything after the
     bar is optional and keeps the defaults set below. */
  static char* keywords[] = {"source", "is_path", "frame", "max_size", "bits", "strict", "threads",
                             "gray", NULL};
  PyObject* source;
  int isPath = 0, frame = 0, bits = 8, strict = 1, threads = 0, gray = 0;
  Py_ssize_t maxSize = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Op|inipip", keywords, &source, &isPath, &frame,
                                   &maxSize, &bits, &strict, &threads, &gray))
    return NULL;
  return decodeCommon(source, isPath, frame, maxSize, bits, strict, threads, gray, 0);
}

static PyObject* py_probe(PyObject* module, PyObject* args, PyObject* kwargs) {
  (void)module;
  static char* keywords[] = {"source", "is_path", "strict", NULL};
  PyObject* source;
  int isPath = 0, strict = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Op|p", keywords, &source, &isPath, &strict))
    return NULL;
  /* Frame 0, full size and 8 bits are placeholders that pass the checks of decodeCommon; the final
     1 selects parseOnly, so no samples are made and one thread is enough. */
  return decodeCommon(source, isPath, 0, 0, 8, strict, 1, 0, 1);
}

/* _oxel.is_avif(prefix): the library's own test of the file type box. */
static PyObject* py_is_avif(PyObject* module, PyObject* arg) {
  (void)module;
  Py_buffer view;
  /* The bytes are read in place with the GIL held and the view open, so unlike decoding this needs
     no copy. */
  if (PyObject_GetBuffer(arg, &view, PyBUF_SIMPLE) < 0) return NULL;
  const oxelROData data = {(const uint8_t*)view.buf, (size_t)view.len};
  const oxelBool yes = oxelPeekCompatibleFileType(&data);
  PyBuffer_Release(&view);
  return PyBool_FromLong(yes);
}

/* ------------------------------------------------------------------------ */
/* Encoding                                                                  */
/* ------------------------------------------------------------------------ */

/* Units per second of sequence durations: 90 kHz, as video uses, holds the
 * common frame rates (24, 25, 30, 50, 60 per second) exactly. */
#define OXEL_PY_TIMESCALE 90000

/* Filled by py_encode with the GIL held and then used by runEncode without it. Everything it
   points to is an own copy from the PyMem_Raw allocators, except output, which the library
   allocates. */
typedef struct {
  uint8_t** frames; /* own copies, count of them */
  /* Null also decides how runEncode adds the images: as a single still, or as timed frames. */
  uint64_t* durations; /* in OXEL_PY_TIMESCALE units; null for a still */
  size_t count;
  uint32_t width;
  uint32_t height;
  uint32_t channels; /* of the caller's pixels: 1 (L) to 4 (RGBA) */
  uint32_t bits;     /* of the caller's samples: 8, or 16 in machine order */
  uint32_t depth;    /* coded */
  int quality;
  int speed;
  int repetitionCount;
  oxelPixelFormat format;
  int lossless;
  int threads;
  /* The indices are fixed: frameImage reads 0, 1 and 2 as Exif, ICC and XMP. A size of 0 means the
     item is not attached. */
  uint8_t* meta[3]; /* exif, icc, xmp */
  size_t metaSize[3];
  oxelResult result;
  char diag[OXEL_DIAGNOSTICS_ERROR_BUFFER_SIZE];
  oxelRWData output;
} EncodeJob;

/* Gray (and alpha) samples repeated into red, green and blue, as the tool
 * reads a gray picture, so that both take the same way into planes (which
 * also rescales samples to the coded depth). Null when memory runs out. */
static uint8_t* grayToRgb(const EncodeJob* job, const uint8_t* gray) {
  const size_t sample = job->bits == 16 ? 2 : 1;
  const size_t count = (size_t)job->width * job->height;
  const int alpha = job->channels == 2;
  /* The raw allocator is used because this runs without the GIL. An LA picture at 16 bits grows
     from 4 to 8 bytes per pixel, an L picture at 8 bits from 1 to 3. */
  uint8_t* rgb = (uint8_t*)PyMem_RawMalloc(count * (alpha ? 4 : 3) * sample);
  if (!rgb) return NULL;
  uint8_t* dst = rgb;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* src = gray + i * job->channels * sample;
    /* Samples are copied as bytes, so 8-bit and 16-bit input share this loop and the machine byte
       order is kept. */
    for (int c = 0; c < 3; ++c, dst += sample) memcpy(dst, src, sample);
    if (alpha) {
      memcpy(dst, src + sample, sample);
      dst += sample;
    }
  }
  return rgb;
}

/* One frame as planes, with the settings the tool uses: full range,
 * BT.709 primaries with sRGB transfer (unspecified with an ICC profile),
 * BT.601 matrix; lossless codes 4:4:4 through the identity matrix. */
static oxelResult frameImage(const EncodeJob* job, const uint8_t* pixels, oxelImage** out) {
  oxelImage* image = oxelImageCreate(job->width, job->height, job->depth, job->format);
  *out = image;
  /* The image was handed out before any step that can fail, so the caller destroys it on each
     error return below. */
  if (!image) return OXEL_RESULT_OUT_OF_MEMORY;
  image->yuvRange = OXEL_RANGE_FULL;
  /* With a profile the colour codes are left unspecified, so that they do not contradict it. */
  const int hasIcc = job->metaSize[1] > 0;
  image->colorPrimaries = hasIcc ? 2 : 1;
  image->transferCharacteristics = hasIcc ? 2 : 13;
  /* The identity matrix needs full-resolution chroma, so lossless 4:0:0 keeps the same matrix as
     lossy coding. */
  image->matrixCoefficients = job->lossless && job->format == OXEL_PIXEL_FORMAT_YUV444 ? 0 : 6;
  oxelResult r = OXEL_RESULT_OK;
  if (job->metaSize[0]) r = oxelImageSetMetadataExif(image, job->meta[0], job->metaSize[0]);
  if (r == OXEL_RESULT_OK && hasIcc) r = oxelImageSetProfileICC(image, job->meta[1], job->metaSize[1]);
  if (r == OXEL_RESULT_OK && job->metaSize[2])
    r = oxelImageSetMetadataXMP(image, job->meta[2], job->metaSize[2]);
  if (r != OXEL_RESULT_OK) return r;
  uint8_t* expanded = NULL;
  uint32_t channels = job->channels;
  /* L becomes RGB and LA becomes RGBA: adding 2 to the channel count (1 to 3, 2 to 4) names the
     expanded layout. */
  if (channels <= 2) {
    expanded = grayToRgb(job, pixels);
    if (!expanded) return OXEL_RESULT_OUT_OF_MEMORY;
    pixels = expanded;
    channels += 2;
  }
  oxelRGBImage rgb;
  oxelRGBImageSetDefaults(&rgb, image);
  rgb.depth = job->bits;
  rgb.format = channels == 4 ? OXEL_RGB_FORMAT_RGBA : OXEL_RGB_FORMAT_RGB;
  /* The cast only drops const; here the pixels are the input of the conversion. */
  rgb.pixels = (uint8_t*)pixels;
  /* Rows are packed, as copyFrames required by its length check: 100 RGBA pixels at 16 bits take
     100 * 4 * 2 = 800 bytes. */
  rgb.rowBytes = job->width * channels * (job->bits / 8);
  r = oxelImageRGBToYUV(image, &rgb);
  /* Null when the input was colour already, which PyMem_RawFree accepts. */
  PyMem_RawFree(expanded);
  return r;
}

/* Runs without the GIL. */
static void runEncode(EncodeJob* job) {
  /* Must touch no Python object, like runDecode. One result code runs through all the steps, so
     the first failure skips the rest but still reaches the cleanup. */
  oxelEncoder* encoder = oxelEncoderCreate();
  oxelResult r = encoder ? OXEL_RESULT_OK : OXEL_RESULT_OUT_OF_MEMORY;
  const char* diag = NULL;
  if (r == OXEL_RESULT_OK) {
    encoder->maxThreads = job->threads;
    encoder->speed = job->speed;
    /* Lossless overrides the caller's quality, and alpha is coded at the same quality as colour. */
    encoder->quality = job->lossless ? 100 : job->quality;
    encoder->qualityAlpha = encoder->quality;
    encoder->timescale = OXEL_PY_TIMESCALE;
    encoder->repetitionCount = job->repetitionCount;
  }
  for (size_t i = 0; r == OXEL_RESULT_OK && i < job->count; ++i) {
    oxelImage* image = NULL;
    r = frameImage(job, job->frames[i], &image);
    if (r == OXEL_RESULT_OK) {
      /* A still has no durations, so it is given a nominal 1 and the single-image flag. */
      r = oxelEncoderAddImage(encoder, image, job->durations ? job->durations[i] : 1,
                              job->durations ? OXEL_ADD_IMAGE_FLAG_NONE : OXEL_ADD_IMAGE_FLAG_SINGLE);
      if (r != OXEL_RESULT_OK) diag = encoder->diag.error;
    }
    /* Destroyed after each round, whether or not the frame was added, so only one frame's planes
       are held here at a time. It is null only if creating the image failed. */
    if (image) oxelImageDestroy(image);
  }
  if (r == OXEL_RESULT_OK) {
    r = oxelEncoderFinish(encoder, &job->output);
    diag = encoder->diag.error;
  }
  job->result = r;
  /* diag points into the encoder, so the text is copied before the encoder is destroyed. */
  snprintf(job->diag, sizeof job->diag, "%s", diag ? diag : "");
  if (encoder) oxelEncoderDestroy(encoder);
}

static int copyOptionalBytes(PyObject* object, uint8_t** out, size_t* size) {
  *out = NULL;
  *size = 0;
  /* Both an omitted argument and an explicit None leave a null pointer with size 0, which is
     success. */
  if (!object || object == Py_None) return 0;
  Py_buffer view;
  /* Returns -1 with the exception set, which py_encode passes on by returning NULL. An own copy is
     needed because runEncode reads it without the GIL. */
  if (PyObject_GetBuffer(object, &view, PyBUF_SIMPLE) < 0) return -1;
  *out = (uint8_t*)PyMem_RawMalloc(view.len ? (size_t)view.len : 1);
  if (!*out) {
    PyBuffer_Release(&view);
    PyErr_NoMemory();
    return -1;
  }
  memcpy(*out, view.buf, (size_t)view.len);
  *size = (size_t)view.len;
  PyBuffer_Release(&view);
  return 0;
}

/* Copies the frames (and durations, unless None) out of the Python
 * objects; -1 with an exception set. */
static int copyFrames(EncodeJob* job, PyObject* frames, PyObject* durations, const char* mode) {
  /* Gives a list or tuple, so the count and items can be read directly; any iterable is accepted. */
  PyObject* list = PySequence_Fast(frames, "frames must be a sequence of bytes-like objects");
  if (!list) return -1;
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(list);
  int ok = 0;
  PyObject* times = NULL;
  /* An empty sequence is refused before anything is allocated. */
  if (count == 0) {
    PyErr_SetString(PyExc_ValueError, "no frames to encode");
    goto done;
  }
  if (durations != Py_None) {
    times = PySequence_Fast(durations, "durations must be a sequence of seconds");
    if (!times) goto done;
    if (PySequence_Fast_GET_SIZE(times) != count) {
      PyErr_Format(PyExc_ValueError, "%zd frames but %zd durations", count,
                   PySequence_Fast_GET_SIZE(times));
      goto done;
    }
    /* Stored in the job straight away, so on a later failure py_encode frees it; this function
       releases only its own references. */
    job->durations = (uint64_t*)PyMem_RawCalloc((size_t)count, sizeof(uint64_t));
    if (!job->durations) {
      PyErr_NoMemory();
      goto done;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
      const double seconds = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(times, i));
      /* -1.0 is also a valid double, so only PyErr_Occurred tells a conversion error from a real
         -1.0, which the range check below refuses. */
      if (seconds == -1.0 && PyErr_Occurred()) goto done;
      /* The added half makes the later cast round to nearest: 1/24 s gives 3750.5 and is stored as
         3750. */
      const double units = seconds * OXEL_PY_TIMESCALE + 0.5;
      /* Written as a negated test so that NaN, which fails every comparison, is refused too.
         Accepted values are 1 to 2^32 - 1 units, up to about 47721 seconds. */
      if (!(units >= 1.0 && units < 4294967296.0)) {
        PyErr_Format(PyExc_ValueError, "duration %R of frame %zd is out of range",
                     PySequence_Fast_GET_ITEM(times, i), i);
        goto done;
      }
      job->durations[i] = (uint64_t)units;
    }
  }
  /* Zeroed, so if copying stops midway the remaining slots are null and the cleanup loop can pass
     them to PyMem_RawFree. */
  job->frames = (uint8_t**)PyMem_RawCalloc((size_t)count, sizeof(uint8_t*));
  if (!job->frames) {
    PyErr_NoMemory();
    goto done;
  }
  /* Set only once the array exists, because py_encode's cleanup walks count entries of it. */
  job->count = (size_t)count;
  const unsigned long long need =
      (unsigned long long)job->width * job->height * job->channels * (job->bits / 8);
  for (Py_ssize_t i = 0; i < count; ++i) {
    Py_buffer view;
    if (PyObject_GetBuffer(PySequence_Fast_GET_ITEM(list, i), &view, PyBUF_SIMPLE) < 0) goto done;
    /* The length must match exactly, so rows with padding are refused; frameImage relies on packed
       rows. A 4x2 RGB frame takes 24 bytes at 8 bits and 48 at 16. */
    if ((unsigned long long)view.len != need) {
      PyErr_Format(PyExc_ValueError, "%s%s pixels of %ux%u take %llu bytes, not %zd",
                   job->bits == 16 ? "16-bit " : "", mode, job->width, job->height, need, view.len);
      PyBuffer_Release(&view);
      goto done;
    }
    job->frames[i] = (uint8_t*)PyMem_RawMalloc((size_t)need);
    if (!job->frames[i]) {
      PyBuffer_Release(&view);
      PyErr_NoMemory();
      goto done;
    }
    memcpy(job->frames[i], view.buf, (size_t)need);
    PyBuffer_Release(&view);
  }
  /* Reached only when every frame was copied; each goto above leaves ok at 0 with an exception
     set. */
  ok = 1;
done:
  Py_DECREF(list);
  Py_XDECREF(times);
  return ok ? 0 : -1;
}

static PyObject* py_encode(PyObject* module, PyObject* args, PyObject* kwargs) {
  (void)module;
  /* The order must match the format string. The $ after mode makes quality and everything
     following it keyword-only. */
  static char* keywords[] = {"frames", "durations", "width", "height", "mode", "quality", "speed",
                             "subsampling", "lossless", "threads", "exif", "icc", "xmp", "bits",
                             "depth", "repetition_count", NULL};
  PyObject *frames, *durations;
  unsigned int width, height;
  const char* mode = "RGB";
  const char* subsampling = NULL;
  int quality = 60, speed = 6, lossless = 0, threads = 0, bits = 8, depth = 0;
  int repetitionCount = OXEL_REPETITION_COUNT_INFINITE;
  PyObject *exif = NULL, *icc = NULL, *xmp = NULL;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOII|s$iizpiOOOiii", keywords, &frames,
                                   &durations, &width, &height, &mode, &quality, &speed,
                                   &subsampling, &lossless, &threads, &exif, &icc, &xmp, &bits,
                                   &depth, &repetitionCount))
    return NULL;
  EncodeJob job;
  /* The cleanup at the end frees each pointer without asking how far the setup got, so all of them
     must start out null. */
  memset(&job, 0, sizeof job);
  static const char* const kModes[] = {"L", "LA", "RGB", "RGBA"};
  for (uint32_t i = 0; i < 4; ++i)
    if (!strcmp(mode, kModes[i])) job.channels = i + 1;
  /* Still zero from the memset when no mode matched; otherwise the table position plus one, so
     RGBA at position 3 gives 4 channels. */
  if (!job.channels) {
    PyErr_Format(PyExc_ValueError, "mode must be \"L\", \"LA\", \"RGB\" or \"RGBA\", not \"%s\"",
                 mode);
    return NULL;
  }
  const int gray = job.channels <= 2;
  /* Tested before lossless and without regard to mode, so colour input can be coded as gray in
     both cases. */
  if (subsampling && !strcmp(subsampling, "4:0:0")) {
    job.format = OXEL_PIXEL_FORMAT_YUV400;
  } else if (lossless) {
    /* "4:2:0" was the default of the Python front, so it still means "as
     * lossless needs". */
    if (subsampling && strcmp(subsampling, "4:4:4") && strcmp(subsampling, "4:2:0")) {
      PyErr_SetString(PyExc_ValueError, "lossless coding needs subsampling \"4:4:4\" or \"4:0:0\"");
      return NULL;
    }
    /* Lossless gray becomes 4:0:0 unless 4:4:4 was asked for by name; colour always becomes 4:4:4. */
    job.format = gray && !(subsampling && !strcmp(subsampling, "4:4:4")) ? OXEL_PIXEL_FORMAT_YUV400
                                                                       : OXEL_PIXEL_FORMAT_YUV444;
  } else if (!subsampling) {
    /* As the tool codes its inputs: gray as gray. */
    job.format = gray ? OXEL_PIXEL_FORMAT_YUV400 : OXEL_PIXEL_FORMAT_YUV420;
  } else if (!strcmp(subsampling, "4:2:0")) {
    job.format = OXEL_PIXEL_FORMAT_YUV420;
  } else if (!strcmp(subsampling, "4:2:2")) {
    job.format = OXEL_PIXEL_FORMAT_YUV422;
  } else if (!strcmp(subsampling, "4:4:4")) {
    job.format = OXEL_PIXEL_FORMAT_YUV444;
  } else {
    PyErr_Format(PyExc_ValueError,
                 "subsampling must be \"4:4:4\", \"4:2:2\", \"4:2:0\" or \"4:0:0\", not \"%s\"",
                 subsampling);
    return NULL;
  }
  if (bits != 8 && bits != 16) {
    PyErr_Format(PyExc_ValueError, "bits must be 8 or 16, not %d", bits);
    return NULL;
  }
  if (depth != 0 && depth != 8 && depth != 10 && depth != 12) {
    PyErr_Format(PyExc_ValueError, "depth must be 8, 10 or 12, not %d", depth);
    return NULL;
  }
  /* Infinite is the lowest value accepted, so the \"file does not say\" value that decoding can
     report is refused here. */
  if (repetitionCount < OXEL_REPETITION_COUNT_INFINITE) {
    PyErr_Format(PyExc_ValueError, "repetition count %d is out of range", repetitionCount);
    return NULL;
  }
  job.bits = (uint32_t)bits;
  /* 10 bits for deeper samples, as the tool: 12 needs AV1's Professional
   * profile, which few decoders show. */
  job.depth = depth ? (uint32_t)depth : (bits == 16 ? 10 : 8);
  job.repetitionCount = repetitionCount;
  if (quality < 0 || quality > 100) {
    PyErr_SetString(PyExc_ValueError, "quality must be 0..100");
    return NULL;
  }
  if (speed < 0 || speed > 9) {
    PyErr_SetString(PyExc_ValueError, "speed must be 0..9");
    return NULL;
  }
  if (width == 0 || height == 0) {
    PyErr_SetString(PyExc_ValueError, "width and height must be positive");
    return NULL;
  }
  job.width = width;
  job.height = height;
  job.quality = quality;
  job.speed = speed;
  job.lossless = lossless;
  job.threads = threadCount(threads);
  PyObject* out = NULL;
  /* The chain stops at the first failure with its exception set; out stays NULL, and the cleanup
     below frees whatever was copied. */
  if (copyFrames(&job, frames, durations, mode) == 0 &&
      copyOptionalBytes(exif, &job.meta[0], &job.metaSize[0]) == 0 &&
      copyOptionalBytes(icc, &job.meta[1], &job.metaSize[1]) == 0 &&
      copyOptionalBytes(xmp, &job.meta[2], &job.metaSize[2]) == 0) {
    Py_BEGIN_ALLOW_THREADS runEncode(&job);
    Py_END_ALLOW_THREADS
    out = job.result == OXEL_RESULT_OK
              ? PyBytes_FromStringAndSize((const char*)job.output.data, (Py_ssize_t)job.output.size)
              : raiseError(job.result, job.diag);
  }
  /* Runs on success and failure alike. The output is the library's block, hence its own free
     function; the Python bytes object already holds a copy. */
  oxelRWDataFree(&job.output);
  for (size_t i = 0; i < job.count; ++i) PyMem_RawFree(job.frames[i]);
  PyMem_RawFree(job.frames);
  PyMem_RawFree(job.durations);
  for (int i = 0; i < 3; ++i) PyMem_RawFree(job.meta[i]);
  return out;
}

/* _oxel.exif_offsets(payload): (offset of the TIFF header, offset of the
 * IFD0 orientation value or None), for the Exif front of the Pillow plugin. */
static PyObject* py_exif_offsets(PyObject* module, PyObject* arg) {
  (void)module;
  Py_buffer view;
  if (PyObject_GetBuffer(arg, &view, PyBUF_SIMPLE) < 0) return NULL;
  const size_t size = (size_t)view.len;
  size_t tiff = 0, orientation = 0;
  oxelResult r = oxelGetExifTiffHeaderOffset((const uint8_t*)view.buf, size, &tiff);
  /* Run only when the header was found. Both offsets count from the start of the payload, as the
     comparison with size below relies on. */
  if (r == OXEL_RESULT_OK) r = oxelGetExifOrientationOffset((const uint8_t*)view.buf, size, &orientation);
  PyBuffer_Release(&view);
  if (r != OXEL_RESULT_OK) return raiseError(r, NULL);
  /* An offset at or past the end of the payload stands for no orientation entry, so a valid Exif
     block without one gives None rather than an error. */
  if (orientation >= size) return Py_BuildValue("(nO)", (Py_ssize_t)tiff, Py_None);
  return Py_BuildValue("(nn)", (Py_ssize_t)tiff, (Py_ssize_t)orientation);
}

static PyObject* py_version(PyObject* module, PyObject* unused) {
  (void)module;
  (void)unused;
  return PyUnicode_FromString(oxelVersion());
}

/* Functions that take keywords have three parameters, so they are cast to the two-parameter
   PyCFunction, by way of a neutral function type. METH_KEYWORDS must stay on these entries, as it
   tells Python to pass the third argument. */
static PyMethodDef methods[] = {
    {"decode", (PyCFunction)(void (*)(void))py_decode, METH_VARARGS | METH_KEYWORDS,
     "decode(source, is_path, frame=0, max_size=0, bits=8, strict=True, threads=0) -> Image"},
    {"encode", (PyCFunction)(void (*)(void))py_encode, METH_VARARGS | METH_KEYWORDS,
     "encode(frames, durations, width, height, mode='RGB', *, ...) -> bytes; durations None: a still"},
    {"probe", (PyCFunction)(void (*)(void))py_probe, METH_VARARGS | METH_KEYWORDS,
     "probe(source, is_path, strict=True) -> dict describing the file, no pixels decoded"},
    {"is_avif", py_is_avif, METH_O, "is_avif(prefix) -> True when the bytes start an AVIF file"},
    {"exif_offsets", py_exif_offsets, METH_O,
     "exif_offsets(payload) -> (TIFF header offset, orientation value offset or None)"},
    {"version", py_version, METH_NOARGS, "the library's version"},
    {NULL, NULL, 0, NULL}};

/* The size of -1 declares that the module keeps its state in globals (OxelError and ImageType) and
   does not support separate copies per sub-interpreter. */
static struct PyModuleDef moduleDef = {PyModuleDef_HEAD_INIT, "oxel._oxel",
                                       "AVIF reading and writing with the oxel library.", -1,
                                       methods, NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit__oxel(void) {
  /* Completes the static type, filling in what it inherits, and has to come before any Image is
     created. */
  if (PyType_Ready(&ImageType) < 0) return NULL;
  PyObject* module = PyModule_Create(&moduleDef);
  if (!module) return NULL;
  OxelError = PyErr_NewExceptionWithDoc(
      "oxel.Error", "A failure of the library: .code is the oxelResult, .message its text.",
      NULL, NULL);
  /* PyModule_AddObject takes over a reference when it succeeds, and the static type needs one to
     give away. */
  Py_INCREF(&ImageType);
  if (!OxelError || PyModule_AddObject(module, "Error", OxelError) < 0 ||
      PyModule_AddObject(module, "Image", (PyObject*)&ImageType) < 0) {
    Py_DECREF(module);
    return NULL;
  }
  Py_INCREF(OxelError); /* the module's reference was stolen; keep ours */
  return module;
}
