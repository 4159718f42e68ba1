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

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "oxel/oxel.h"

static PyObject* OxelError; /* oxel.Error */

/* All online cores, as the tool uses by default. */
static int threadCount(int threads) {
  if (threads > 0) return threads;
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  if (cores < 1) return 1;
  return cores > 64 ? 64 : (int)cores;
}

/* Raises oxel.Error with .code and .message; the message is the library's
 * diagnostic text when it left one, else the text of the result. */
static PyObject* raiseError(oxelResult result, const char* diag) {
  const char* message = (diag && diag[0]) ? diag : oxelResultToString(result);
  PyObject* error = PyObject_CallFunction(OxelError, "s", message);
  if (!error) return NULL;
  PyObject* code = PyLong_FromLong((long)result);
  PyObject* text = PyUnicode_FromString(message);
  if (!code || !text || PyObject_SetAttrString(error, "code", code) < 0 ||
      PyObject_SetAttrString(error, "message", text) < 0) {
    Py_XDECREF(code);
    Py_XDECREF(text);
    Py_DECREF(error);
    return NULL;
  }
  Py_DECREF(code);
  Py_DECREF(text);
  PyErr_SetObject(OxelError, error);
  Py_DECREF(error);
  return NULL;
}

/* ------------------------------------------------------------------------ */
/* Image                                                                     */
/* ------------------------------------------------------------------------ */

typedef struct {
  PyObject_HEAD
  uint8_t* pixels; /* oxelRGBImageAllocatePixels' block, packed rows */
  Py_ssize_t size;
  Py_ssize_t samples;  /* size / itemsize, the shape of the buffer */
  uint32_t bits;       /* of the samples: 8, or 16 in machine byte order */
  uint32_t width;
  uint32_t height;
  uint32_t channels;
  uint32_t depth; /* of the file */
  int frames;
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
  oxelFree(self->pixels);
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
  if (self->bits == 8)
    return PyBuffer_FillInfo(view, (PyObject*)self, self->pixels, self->size, 1, flags);
  if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) {
    PyErr_SetString(PyExc_BufferError, "oxel.Image is read-only");
    view->obj = NULL;
    return -1;
  }
  view->buf = self->pixels;
  view->obj = (PyObject*)self;
  Py_INCREF(self);
  view->len = self->size;
  view->readonly = 1;
  view->itemsize = 2;
  view->format = (flags & PyBUF_FORMAT) ? "H" : NULL;
  view->ndim = 1;
  view->shape = (flags & PyBUF_ND) ? &self->samples : NULL;
  view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? &view->itemsize : NULL;
  view->suboffsets = NULL;
  view->internal = NULL;
  return 0;
}

static PyBufferProcs Image_as_buffer = {(getbufferproc)Image_getbuffer, NULL};

static PyObject* Image_get_width(ImageObject* self, void* closure) {
  (void)closure;
  return PyLong_FromUnsignedLong(self->width);
}
static PyObject* Image_get_height(ImageObject* self, void* closure) {
  (void)closure;
  return PyLong_FromUnsignedLong(self->height);
}
static PyObject* Image_get_depth(ImageObject* self, void* closure) {
  (void)closure;
  return PyLong_FromUnsignedLong(self->depth);
}
static PyObject* Image_get_has_alpha(ImageObject* self, void* closure) {
  (void)closure;
  return PyBool_FromLong(self->channels == 4);
}
static PyObject* Image_get_mode(ImageObject* self, void* closure) {
  (void)closure;
  return PyUnicode_FromString(self->channels == 4 ? "RGBA" : "RGB");
}
static PyObject* Image_get_bits(ImageObject* self, void* closure) {
  (void)closure;
  return PyLong_FromUnsignedLong(self->bits);
}
static PyObject* Image_get_frames(ImageObject* self, void* closure) {
  (void)closure;
  return PyLong_FromLong(self->frames);
}

#define OXEL_OBJECT_GETTER(name, field)                         \
  static PyObject* Image_get_##name(ImageObject* self, void* c) { \
    (void)c;                                                    \
    Py_INCREF(self->field);                                     \
    return self->field;                                         \
  }
OXEL_OBJECT_GETTER(durations, durations)
OXEL_OBJECT_GETTER(icc, icc)
OXEL_OBJECT_GETTER(exif, exif)
OXEL_OBJECT_GETTER(xmp, xmp)
OXEL_OBJECT_GETTER(cicp, cicp)
OXEL_OBJECT_GETTER(gain_map, gainMap)
OXEL_OBJECT_GETTER(crop, crop)
OXEL_OBJECT_GETTER(mirror, mirror)
static PyObject* Image_get_rotation(ImageObject* self, void* closure) {
  (void)closure;
  return PyLong_FromLong(self->rotation);
}

static PyGetSetDef Image_getset[] = {
    {"width", (getter)Image_get_width, NULL, "width in pixels (after max_size)", NULL},
    {"height", (getter)Image_get_height, NULL, "height in pixels (after max_size)", NULL},
    {"depth", (getter)Image_get_depth, NULL, "bits per sample of the file", NULL},
    {"has_alpha", (getter)Image_get_has_alpha, NULL, "True when the pixels carry alpha", NULL},
    {"mode", (getter)Image_get_mode, NULL, "\"RGB\" or \"RGBA\", as Pillow names the layout", NULL},
    {"bits", (getter)Image_get_bits, NULL, "bits of each buffer sample: 8 or 16", NULL},
    {"frames", (getter)Image_get_frames, NULL, "number of images in the file", NULL},
    {"durations", (getter)Image_get_durations, NULL, "seconds each frame is shown", NULL},
    {"icc", (getter)Image_get_icc, NULL, "ICC profile (bytes) or None", NULL},
    {"exif", (getter)Image_get_exif, NULL, "Exif payload (bytes) or None", NULL},
    {"xmp", (getter)Image_get_xmp, NULL, "XMP packet (bytes) or None", NULL},
    {"cicp", (getter)Image_get_cicp, NULL, "(primaries, transfer, matrix) codes", NULL},
    {"gain_map", (getter)Image_get_gain_map, NULL, "gain map metadata (dict) or None", NULL},
    {"crop", (getter)Image_get_crop, NULL,
     "clean aperture as (x, y, width, height) of the pixels, or None; apply first", NULL},
    {"rotation", (getter)Image_get_rotation, NULL,
     "degrees to turn anticlockwise after the crop (0, 90, 180, 270)", NULL},
    {"mirror", (getter)Image_get_mirror, NULL,
     "after the rotation, flip 0: top to bottom, 1: left to right; or None", NULL},
    {NULL, NULL, NULL, NULL, NULL}};

static PyObject* Image_repr(ImageObject* self) {
  return PyUnicode_FromFormat("<oxel.Image %ux%u %s depth %u, %d frame(s)>", self->width,
                              self->height, self->channels == 4 ? "RGBA" : "RGB", self->depth,
                              self->frames);
}

static PyTypeObject ImageType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "oxel.Image",
    .tp_basicsize = sizeof(ImageObject),
    .tp_dealloc = (destructor)Image_dealloc,
    .tp_repr = (reprfunc)Image_repr,
    .tp_as_buffer = &Image_as_buffer,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "A decoded frame: interleaved RGB or RGBA samples through the buffer protocol.",
    .tp_getset = Image_getset,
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
  const char* path;
  int frame;
  uint32_t maxSize; /* 0: full size */
  uint32_t bits;    /* of the RGB samples */
  int strict;       /* the library's optional conformance checks */
  int threads;
  /* output */
  oxelResult result;
  char diag[OXEL_DIAGNOSTICS_ERROR_BUFFER_SIZE];
  oxelDecoder* decoder;
  oxelImage* image; /* the frame, own copy */
  oxelCropRect crop;
  oxelBool hasCrop;
  oxelRGBImage rgb;
  double* durations;
  int frames;
} DecodeJob;

/* round(side * numerator / denominator), at least 1 unless side is 0. */
static uint32_t scaledSide(uint32_t side, uint32_t numerator, uint32_t denominator) {
  const uint64_t v = ((uint64_t)side * numerator + denominator / 2) / denominator;
  if (v < 1 && side) return 1;
  return v > UINT32_MAX ? UINT32_MAX : (uint32_t)v;
}

static void setDiag(DecodeJob* job, oxelResult result, const char* text) {
  job->result = result;
  snprintf(job->diag, sizeof job->diag, "%s", text ? text : "");
}

/* Runs without the GIL. */
static void runDecode(DecodeJob* job) {
  oxelDecoder* decoder = oxelDecoderCreate();
  job->decoder = decoder;
  if (!decoder) {
    setDiag(job, OXEL_RESULT_OUT_OF_MEMORY, NULL);
    return;
  }
  decoder->maxThreads = job->threads;
  if (!job->strict) decoder->strictFlags = OXEL_STRICT_DISABLED;
  oxelResult r = job->path ? oxelDecoderSetIOFile(decoder, job->path)
                           : oxelDecoderSetIOMemory(decoder, job->data, job->size);
  if (r == OXEL_RESULT_OK) r = oxelDecoderParse(decoder);
  if (r != OXEL_RESULT_OK) {
    setDiag(job, r, decoder->diag.error);
    return;
  }
  job->frames = decoder->imageCount;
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
  for (int i = 0; i < decoder->imageCount; ++i) {
    oxelImageTiming timing;
    if (oxelDecoderNthImageTiming(decoder, i, &timing) == OXEL_RESULT_OK)
      job->durations[i] = timing.duration;
  }
  r = job->frame == 0 ? oxelDecoderNextImage(decoder) : oxelDecoderNthImage(decoder, job->frame);
  if (r != OXEL_RESULT_OK) {
    setDiag(job, r, decoder->diag.error);
    return;
  }
  /* The decoder's planes may belong to the codec; scaling replaces them,
   * so it works on a copy of its own. */
  job->image = oxelImageCreateEmpty();
  r = job->image ? oxelImageCopy(job->image, decoder->image, OXEL_PLANES_ALL)
                 : OXEL_RESULT_OUT_OF_MEMORY;
  if (r != OXEL_RESULT_OK) {
    setDiag(job, r, NULL);
    return;
  }
  oxelImage* image = job->image;
  const uint32_t codedWidth = image->width, codedHeight = image->height;
  if (image->transformFlags & OXEL_TRANSFORM_CLAP) {
    oxelDiagnostics ignored;
    job->hasCrop = oxelCropRectFromCleanApertureBox(&job->crop, &image->clap, codedWidth,
                                                    codedHeight, &ignored);
  }
  if (job->maxSize) {
    /* max_size bounds the picture as shown (cropped, turned), as the
     * tool's --max-size does: the whole picture is scaled by the factors
     * that take the crop to that size, and the crop with it. */
    const oxelCropRect rect = job->hasCrop ? job->crop : (oxelCropRect){0, 0, codedWidth, codedHeight};
    const int turned = (image->transformFlags & OXEL_TRANSFORM_IROT) && (image->irot.angle & 1);
    const uint32_t shownWidth = turned ? rect.height : rect.width;
    const uint32_t shownHeight = turned ? rect.width : rect.height;
    const uint32_t longest = shownWidth > shownHeight ? shownWidth : shownHeight;
    if (longest > job->maxSize) {
      uint32_t w = shownWidth >= shownHeight ? job->maxSize : scaledSide(shownWidth, job->maxSize, longest);
      uint32_t h = shownHeight >= shownWidth ? job->maxSize : scaledSide(shownHeight, job->maxSize, longest);
      if (turned) {
        const uint32_t t = w;
        w = h;
        h = t;
      }
      uint32_t fullWidth = scaledSide(codedWidth, w, rect.width);
      uint32_t fullHeight = scaledSide(codedHeight, h, rect.height);
      const oxelCropRect scaledRect = {scaledSide(rect.x, w, rect.width), scaledSide(rect.y, h, rect.height), w, h};
      if (scaledRect.x + w > fullWidth) fullWidth = scaledRect.x + w;
      if (scaledRect.y + h > fullHeight) fullHeight = scaledRect.y + h;
      oxelDiagnostics diag;
      oxelDiagnosticsClearError(&diag);
      r = oxelImageScale(image, fullWidth, fullHeight, &diag);
      if (r != OXEL_RESULT_OK) {
        setDiag(job, r, diag.error);
        return;
      }
      job->crop = scaledRect;
    }
  }
  oxelRGBImageSetDefaults(&job->rgb, image);
  job->rgb.depth = job->bits;
  job->rgb.format = image->alphaPlane ? OXEL_RGB_FORMAT_RGBA : OXEL_RGB_FORMAT_RGB;
  job->rgb.maxThreads = job->threads;
  r = oxelRGBImageAllocatePixels(&job->rgb);
  if (r == OXEL_RESULT_OK) r = oxelImageYUVToRGB(image, &job->rgb);
  if (r != OXEL_RESULT_OK) setDiag(job, r, NULL);
}

static void freeDecodeJob(DecodeJob* job) {
  if (job->rgb.pixels) oxelRGBImageFreePixels(&job->rgb);
  if (job->image) oxelImageDestroy(job->image);
  if (job->decoder) oxelDecoderDestroy(job->decoder);
  free(job->durations);
  PyMem_RawFree(job->data);
}

static PyObject* bytesOrNone(const oxelRWData* data) {
  if (!data->size) Py_RETURN_NONE;
  return PyBytes_FromStringAndSize((const char*)data->data, (Py_ssize_t)data->size);
}

/* The gain map's metadata as a dict of floats, or None. */
static PyObject* gainMapDict(const oxelGainMap* g) {
  if (!g) Py_RETURN_NONE;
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

static PyObject* imageFromJob(DecodeJob* job) {
  ImageObject* self = PyObject_New(ImageObject, &ImageType);
  if (!self) return NULL;
  self->crop = NULL;
  self->mirror = NULL;
  self->pixels = job->rgb.pixels;
  job->rgb.pixels = NULL; /* now the Image's */
  self->width = job->rgb.width;
  self->height = job->rgb.height;
  self->channels = oxelRGBFormatChannelCount(job->rgb.format);
  self->size = (Py_ssize_t)job->rgb.rowBytes * job->rgb.height;
  self->bits = job->bits;
  self->samples = self->size / (job->bits == 16 ? 2 : 1);
  self->depth = job->image->depth;
  self->frames = job->frames;
  self->durations = PyTuple_New(job->frames);
  self->icc = bytesOrNone(&job->image->icc);
  self->exif = bytesOrNone(&job->image->exif);
  self->xmp = bytesOrNone(&job->image->xmp);
  self->cicp = Py_BuildValue("(iii)", job->image->colorPrimaries,
                             job->image->transferCharacteristics, job->image->matrixCoefficients);
  self->gainMap = gainMapDict(job->decoder->image ? job->decoder->image->gainMap : NULL);
  const oxelImage* image = job->image;
  self->rotation = (image->transformFlags & OXEL_TRANSFORM_IROT) ? 90 * (image->irot.angle & 3) : 0;
  if (image->transformFlags & OXEL_TRANSFORM_IMIR) {
    self->mirror = PyLong_FromLong(image->imir.axis ? 1 : 0);
  } else {
    self->mirror = Py_None;
    Py_INCREF(Py_None);
  }
  if (job->hasCrop) {
    self->crop = Py_BuildValue("(IIII)", job->crop.x, job->crop.y, job->crop.width, job->crop.height);
  } else {
    self->crop = Py_None;
    Py_INCREF(Py_None);
  }
  if (!self->durations || !self->icc || !self->exif || !self->xmp || !self->cicp ||
      !self->gainMap || !self->mirror || !self->crop) {
    Py_DECREF(self);
    return NULL;
  }
  for (int i = 0; i < job->frames; ++i) {
    PyObject* v = PyFloat_FromDouble(job->durations[i]);
    if (!v) {
      Py_DECREF(self);
      return NULL;
    }
    PyTuple_SET_ITEM(self->durations, i, v);
  }
  return (PyObject*)self;
}

/* _oxel.decode_bytes(data, frame, max_size, threads) and
 * _oxel.decode_path(path, ...): oxel.decode picks one. */
static PyObject* decodeCommon(PyObject* source, int isPath, int frame, Py_ssize_t maxSize,
                              int bits, int strict, int threads) {
  if (bits != 8 && bits != 16) {
    PyErr_Format(PyExc_ValueError, "bits must be 8 or 16, not %d", bits);
    return NULL;
  }
  DecodeJob job;
  memset(&job, 0, sizeof job);
  job.frame = frame;
  job.bits = (uint32_t)bits;
  job.strict = strict;
  job.maxSize = maxSize > 0 ? (maxSize > UINT32_MAX ? UINT32_MAX : (uint32_t)maxSize) : 0;
  job.threads = threadCount(threads);
  PyObject* encodedPath = NULL;
  if (isPath) {
    if (!PyUnicode_FSConverter(source, &encodedPath)) return NULL;
    job.path = PyBytes_AS_STRING(encodedPath);
  } else {
    Py_buffer view;
    if (PyObject_GetBuffer(source, &view, PyBUF_SIMPLE) < 0) return NULL;
    job.size = (size_t)view.len;
    job.data = (uint8_t*)PyMem_RawMalloc(job.size ? job.size : 1);
    if (!job.data) {
      PyBuffer_Release(&view);
      return PyErr_NoMemory();
    }
    memcpy(job.data, view.buf, job.size);
    PyBuffer_Release(&view);
  }
  Py_BEGIN_ALLOW_THREADS runDecode(&job);
  Py_END_ALLOW_THREADS
  PyObject* out = job.result == OXEL_RESULT_OK ? imageFromJob(&job) : raiseError(job.result, job.diag);
  freeDecodeJob(&job);
  Py_XDECREF(encodedPath);
  return out;
}

static PyObject* py_decode(PyObject* module, PyObject* args, PyObject* kwargs) {
  (void)module;
  static char* keywords[] = {"source", "is_path", "frame", "max_size", "bits", "strict", "threads",
                             NULL};
  PyObject* source;
  int isPath = 0, frame = 0, bits = 8, strict = 1, threads = 0;
  Py_ssize_t maxSize = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Op|inipi", keywords, &source, &isPath, &frame,
                                   &maxSize, &bits, &strict, &threads))
    return NULL;
  return decodeCommon(source, isPath, frame, maxSize, bits, strict, threads);
}

/* ------------------------------------------------------------------------ */
/* Encoding                                                                  */
/* ------------------------------------------------------------------------ */

/* Units per second of sequence durations: 90 kHz, as video uses, holds the
 * common frame rates (24, 25, 30, 50, 60 per second) exactly. */
#define OXEL_PY_TIMESCALE 90000

typedef struct {
  uint8_t** frames; /* own copies, count of them */
  uint64_t* durations; /* in OXEL_PY_TIMESCALE units; null for a still */
  size_t count;
  uint32_t width;
  uint32_t height;
  uint32_t channels;
  int quality;
  int speed;
  oxelPixelFormat format;
  int lossless;
  int threads;
  uint8_t* meta[3]; /* exif, icc, xmp */
  size_t metaSize[3];
  oxelResult result;
  char diag[OXEL_DIAGNOSTICS_ERROR_BUFFER_SIZE];
  oxelRWData output;
} EncodeJob;

/* One frame as planes, with the settings the tool uses: full range,
 * BT.709 primaries with sRGB transfer (unspecified with an ICC profile),
 * BT.601 matrix; lossless codes 4:4:4 through the identity matrix. */
static oxelResult frameImage(const EncodeJob* job, const uint8_t* pixels, oxelImage** out) {
  oxelImage* image = oxelImageCreate(job->width, job->height, 8, job->format);
  *out = image;
  if (!image) return OXEL_RESULT_OUT_OF_MEMORY;
  image->yuvRange = OXEL_RANGE_FULL;
  const int hasIcc = job->metaSize[1] > 0;
  image->colorPrimaries = hasIcc ? 2 : 1;
  image->transferCharacteristics = hasIcc ? 2 : 13;
  image->matrixCoefficients = job->lossless && job->format == OXEL_PIXEL_FORMAT_YUV444 ? 0 : 6;
  oxelResult r = OXEL_RESULT_OK;
  if (job->metaSize[0]) r = oxelImageSetMetadataExif(image, job->meta[0], job->metaSize[0]);
  if (r == OXEL_RESULT_OK && hasIcc) r = oxelImageSetProfileICC(image, job->meta[1], job->metaSize[1]);
  if (r == OXEL_RESULT_OK && job->metaSize[2])
    r = oxelImageSetMetadataXMP(image, job->meta[2], job->metaSize[2]);
  if (r != OXEL_RESULT_OK) return r;
  oxelRGBImage rgb;
  oxelRGBImageSetDefaults(&rgb, image);
  rgb.depth = 8;
  rgb.format = job->channels == 4 ? OXEL_RGB_FORMAT_RGBA : OXEL_RGB_FORMAT_RGB;
  rgb.pixels = (uint8_t*)pixels;
  rgb.rowBytes = job->width * job->channels;
  return oxelImageRGBToYUV(image, &rgb);
}

/* Runs without the GIL. */
static void runEncode(EncodeJob* job) {
  oxelEncoder* encoder = oxelEncoderCreate();
  oxelResult r = encoder ? OXEL_RESULT_OK : OXEL_RESULT_OUT_OF_MEMORY;
  const char* diag = NULL;
  if (r == OXEL_RESULT_OK) {
    encoder->maxThreads = job->threads;
    encoder->speed = job->speed;
    encoder->quality = job->lossless ? 100 : job->quality;
    encoder->qualityAlpha = encoder->quality;
    encoder->timescale = OXEL_PY_TIMESCALE;
  }
  for (size_t i = 0; r == OXEL_RESULT_OK && i < job->count; ++i) {
    oxelImage* image = NULL;
    r = frameImage(job, job->frames[i], &image);
    if (r == OXEL_RESULT_OK) {
      r = oxelEncoderAddImage(encoder, image, job->durations ? job->durations[i] : 1,
                              job->durations ? OXEL_ADD_IMAGE_FLAG_NONE : OXEL_ADD_IMAGE_FLAG_SINGLE);
      if (r != OXEL_RESULT_OK) diag = encoder->diag.error;
    }
    if (image) oxelImageDestroy(image);
  }
  if (r == OXEL_RESULT_OK) {
    r = oxelEncoderFinish(encoder, &job->output);
    diag = encoder->diag.error;
  }
  job->result = r;
  snprintf(job->diag, sizeof job->diag, "%s", diag ? diag : "");
  if (encoder) oxelEncoderDestroy(encoder);
}

static int copyOptionalBytes(PyObject* object, uint8_t** out, size_t* size) {
  *out = NULL;
  *size = 0;
  if (!object || object == Py_None) return 0;
  Py_buffer view;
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
  PyObject* list = PySequence_Fast(frames, "frames must be a sequence of bytes-like objects");
  if (!list) return -1;
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(list);
  int ok = 0;
  PyObject* times = NULL;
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
    job->durations = (uint64_t*)PyMem_RawCalloc((size_t)count, sizeof(uint64_t));
    if (!job->durations) {
      PyErr_NoMemory();
      goto done;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
      const double seconds = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(times, i));
      if (seconds == -1.0 && PyErr_Occurred()) goto done;
      const double units = seconds * OXEL_PY_TIMESCALE + 0.5;
      if (!(units >= 1.0 && units < 4294967296.0)) {
        PyErr_Format(PyExc_ValueError, "duration %R of frame %zd is out of range",
                     PySequence_Fast_GET_ITEM(times, i), i);
        goto done;
      }
      job->durations[i] = (uint64_t)units;
    }
  }
  job->frames = (uint8_t**)PyMem_RawCalloc((size_t)count, sizeof(uint8_t*));
  if (!job->frames) {
    PyErr_NoMemory();
    goto done;
  }
  job->count = (size_t)count;
  const unsigned long long need = (unsigned long long)job->width * job->height * job->channels;
  for (Py_ssize_t i = 0; i < count; ++i) {
    Py_buffer view;
    if (PyObject_GetBuffer(PySequence_Fast_GET_ITEM(list, i), &view, PyBUF_SIMPLE) < 0) goto done;
    if ((unsigned long long)view.len != need) {
      PyErr_Format(PyExc_ValueError, "%s pixels of %ux%u take %llu bytes, not %zd", mode,
                   job->width, job->height, need, view.len);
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
  ok = 1;
done:
  Py_DECREF(list);
  Py_XDECREF(times);
  return ok ? 0 : -1;
}

static PyObject* py_encode(PyObject* module, PyObject* args, PyObject* kwargs) {
  (void)module;
  static char* keywords[] = {"frames", "durations", "width", "height", "mode", "quality", "speed",
                             "subsampling", "lossless", "threads", "exif", "icc", "xmp", NULL};
  PyObject *frames, *durations;
  unsigned int width, height;
  const char* mode = "RGB";
  const char* subsampling = "4:2:0";
  int quality = 60, speed = 6, lossless = 0, threads = 0;
  PyObject *exif = NULL, *icc = NULL, *xmp = NULL;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOII|s$iizpiOOO", keywords, &frames, &durations,
                                   &width, &height, &mode, &quality, &speed, &subsampling,
                                   &lossless, &threads, &exif, &icc, &xmp))
    return NULL;
  EncodeJob job;
  memset(&job, 0, sizeof job);
  if (!strcmp(mode, "RGB")) {
    job.channels = 3;
  } else if (!strcmp(mode, "RGBA")) {
    job.channels = 4;
  } else {
    PyErr_Format(PyExc_ValueError, "mode must be \"RGB\" or \"RGBA\", not \"%s\"", mode);
    return NULL;
  }
  if (lossless) {
    if (subsampling && strcmp(subsampling, "4:4:4") && strcmp(subsampling, "4:2:0")) {
      PyErr_SetString(PyExc_ValueError, "lossless coding needs subsampling \"4:4:4\"");
      return NULL;
    }
    job.format = OXEL_PIXEL_FORMAT_YUV444;
  } else if (!subsampling || !strcmp(subsampling, "4:2:0")) {
    job.format = OXEL_PIXEL_FORMAT_YUV420;
  } else if (!strcmp(subsampling, "4:2:2")) {
    job.format = OXEL_PIXEL_FORMAT_YUV422;
  } else if (!strcmp(subsampling, "4:4:4")) {
    job.format = OXEL_PIXEL_FORMAT_YUV444;
  } else {
    PyErr_Format(PyExc_ValueError,
                 "subsampling must be \"4:4:4\", \"4:2:2\" or \"4:2:0\", not \"%s\"", subsampling);
    return NULL;
  }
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
  oxelRWDataFree(&job.output);
  for (size_t i = 0; i < job.count; ++i) PyMem_RawFree(job.frames[i]);
  PyMem_RawFree(job.frames);
  PyMem_RawFree(job.durations);
  for (int i = 0; i < 3; ++i) PyMem_RawFree(job.meta[i]);
  return out;
}

static PyObject* py_version(PyObject* module, PyObject* unused) {
  (void)module;
  (void)unused;
  return PyUnicode_FromString(oxelVersion());
}

static PyMethodDef methods[] = {
    {"decode", (PyCFunction)(void (*)(void))py_decode, METH_VARARGS | METH_KEYWORDS,
     "decode(source, is_path, frame=0, max_size=0, bits=8, strict=True, threads=0) -> Image"},
    {"encode", (PyCFunction)(void (*)(void))py_encode, METH_VARARGS | METH_KEYWORDS,
     "encode(frames, durations, width, height, mode='RGB', *, ...) -> bytes; durations None: a still"},
    {"version", py_version, METH_NOARGS, "the library's version"},
    {NULL, NULL, 0, NULL}};

static struct PyModuleDef moduleDef = {PyModuleDef_HEAD_INIT, "oxel._oxel",
                                       "AVIF reading and writing with the oxel library.", -1,
                                       methods, NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit__oxel(void) {
  if (PyType_Ready(&ImageType) < 0) return NULL;
  PyObject* module = PyModule_Create(&moduleDef);
  if (!module) return NULL;
  OxelError = PyErr_NewExceptionWithDoc(
      "oxel.Error", "A failure of the library: .code is the oxelResult, .message its text.",
      NULL, NULL);
  Py_INCREF(&ImageType);
  if (!OxelError || PyModule_AddObject(module, "Error", OxelError) < 0 ||
      PyModule_AddObject(module, "Image", (PyObject*)&ImageType) < 0) {
    Py_DECREF(module);
    return NULL;
  }
  Py_INCREF(OxelError); /* the module's reference was stolen; keep ours */
  return module;
}
