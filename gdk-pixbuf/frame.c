#include "frame.h"

#include <string.h>

#include "shown_crop.h"

/* Rows converted to RGB at a time: a strip of a 4K picture is a few MiB,
 * whatever the picture's height. */
#define OXEL_STRIP_ROWS 256u
/* Rows above and below a strip that its conversion reads, so that chroma
 * upsampling sees the same neighbours as it would over the whole picture
 * (bilinear 4:2:0 reaches one chroma row, two luma rows, away). */
#define OXEL_STRIP_MARGIN 8u

void oxelSetError(GError** error, oxelResult result, const oxelDiagnostics* diag) {
  int code = GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
  if (result == OXEL_RESULT_OUT_OF_MEMORY) code = GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY;
  else if (result == OXEL_RESULT_NOT_IMPLEMENTED || result == OXEL_RESULT_NO_CODEC_AVAILABLE ||
           result == OXEL_RESULT_UNSUPPORTED_DEPTH)
    code = GDK_PIXBUF_ERROR_UNSUPPORTED_OPERATION;
  else if (result == OXEL_RESULT_INVALID_FTYP)
    code = GDK_PIXBUF_ERROR_UNKNOWN_TYPE;
  if (diag && diag->error[0])
    g_set_error(error, GDK_PIXBUF_ERROR, code, "%s (%s)", oxelResultToString(result), diag->error);
  else
    g_set_error_literal(error, GDK_PIXBUF_ERROR, code, oxelResultToString(result));
}

void oxelGeometryFromImage(const oxelImage* image, OxelGeometry* geometry) {
  memset(geometry, 0, sizeof *geometry);
  geometry->codedWidth = image->width;
  geometry->codedHeight = image->height;
  oxelCropRect whole = {0, 0, image->width, image->height};
  geometry->crop = whole;
  if (image->transformFlags & OXEL_TRANSFORM_CLAP) {
    /* Rounded as the tool rounds it, so both show the same pixels. */
    oxelDiagnostics diag;
    oxelCropRect rect;
    int rounded;
    if (oxelShownCrop(&image->clap, image->width, image->height, &rect, &rounded, &diag)) geometry->crop = rect;
  }
  geometry->angle = (image->transformFlags & OXEL_TRANSFORM_IROT) ? (image->irot.angle & 3u) : 0u;
  geometry->mirrorAxis = (image->transformFlags & OXEL_TRANSFORM_IMIR) ? (image->imir.axis ? 1 : 0) : -1;
  const gboolean turned = geometry->angle & 1u;
  geometry->width = turned ? geometry->crop.height : geometry->crop.width;
  geometry->height = turned ? geometry->crop.width : geometry->crop.height;
}

static void freePixels(guchar* pixels, gpointer data) {
  (void)data;
  g_free(pixels);
}

gboolean oxelFrameWriterInit(OxelFrameWriter* writer, const OxelGeometry* geometry, int targetWidth,
                             int targetHeight, gboolean alpha, const oxelRWData* icc, GError** error) {
  memset(writer, 0, sizeof *writer);
  writer->geometry = *geometry;
  writer->targetWidth = targetWidth;
  writer->targetHeight = targetHeight;
  writer->alpha = alpha;
  /* Zeroed memory, so rows not decoded yet show as transparent (or black);
   * untouched pages of a large picture cost nothing until decoded into, so
   * a file that claims a huge size buys no memory with its header alone. */
  const int rowstride = gdk_pixbuf_calculate_rowstride(GDK_COLORSPACE_RGB, alpha, 8, targetWidth, targetHeight);
  guchar* pixels = rowstride > 0 ? g_try_malloc0_n((gsize)targetHeight, (gsize)rowstride) : NULL;
  if (pixels)
    writer->pixbuf = gdk_pixbuf_new_from_data(pixels, GDK_COLORSPACE_RGB, alpha, 8, targetWidth, targetHeight,
                                              rowstride, freePixels, NULL);
  if (!writer->pixbuf) {
    g_free(pixels);
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                "Not enough memory for a %dx%d picture", targetWidth, targetHeight);
    return FALSE;
  }
  if (icc && icc->size) {
    gchar* encoded = g_base64_encode(icc->data, icc->size);
    gdk_pixbuf_set_option(writer->pixbuf, "icc-profile", encoded);
    g_free(encoded);
  }
  return TRUE;
}

static double fraction(oxelUnsignedFraction f) { return f.d ? (double)f.n / f.d : 0.0; }

gboolean oxelSdrHeadroomOfHdrBase(const oxelImage* image, float* headroom) {
  const oxelGainMap* gainMap = image->gainMap;
  if (!gainMap || image->icc.size) return FALSE;
  const double base = fraction(gainMap->baseHdrHeadroom);
  const double alternate = fraction(gainMap->alternateHdrHeadroom);
  if (base <= alternate) return FALSE;
  *headroom = (float)alternate;
  return TRUE;
}

void oxelFrameWriterClear(OxelFrameWriter* writer) {
  g_clear_object(&writer->pixbuf);
  if (writer->scaled) oxelImageDestroy(writer->scaled);
  writer->scaled = NULL;
}

/* Where pixel (cx, cy) of the crop lands in the shown picture: turned
 * anticlockwise, then mirrored (axis 0 exchanges top and bottom). */
static void shownPosition(const OxelGeometry* g, uint32_t cx, uint32_t cy, uint32_t* ox, uint32_t* oy) {
  const uint32_t cw = g->crop.width;
  const uint32_t ch = g->crop.height;
  uint32_t x = cx, y = cy;
  switch (g->angle) {
    case 1: x = cy; y = cw - 1 - cx; break;
    case 2: x = cw - 1 - cx; y = ch - 1 - cy; break;
    case 3: x = ch - 1 - cy; y = cx; break;
    default: break;
  }
  if (g->mirrorAxis == 0) y = g->height - 1 - y;
  else if (g->mirrorAxis == 1) x = g->width - 1 - x;
  *ox = x;
  *oy = y;
}

/* Copies one converted row (coded row y) into the pixbuf. */
static void placeRow(const OxelGeometry* g, const uint8_t* row, uint32_t y, guint pixelBytes, uint8_t* pixels,
                     int rowstride) {
  if (y < g->crop.y || y >= g->crop.y + g->crop.height) return;
  const uint32_t cy = y - g->crop.y;
  const uint8_t* src = row + (size_t)g->crop.x * pixelBytes;
  if (g->angle == 0 && g->mirrorAxis != 1) {
    const uint32_t oy = g->mirrorAxis == 0 ? g->height - 1 - cy : cy;
    memcpy(pixels + (size_t)oy * rowstride, src, (size_t)g->crop.width * pixelBytes);
    return;
  }
  for (uint32_t cx = 0; cx < g->crop.width; ++cx) {
    uint32_t ox, oy;
    shownPosition(g, cx, cy, &ox, &oy);
    memcpy(pixels + (size_t)oy * rowstride + (size_t)ox * pixelBytes, src + (size_t)cx * pixelBytes, pixelBytes);
  }
}

/* Converts rows [y0, y1) of image to 8-bit RGB(A) and places them. The
 * conversion covers a margin around the strip, clipped to [0, limit), so
 * the rows placed are those of a whole-picture conversion. */
static gboolean convertRows(OxelFrameWriter* writer, const OxelGeometry* g, const oxelImage* image, uint32_t y0,
                            uint32_t y1, uint32_t limit, GError** error) {
  const guint pixelBytes = writer->alpha ? 4 : 3;
  uint8_t* pixels = gdk_pixbuf_get_pixels(writer->pixbuf);
  const int rowstride = gdk_pixbuf_get_rowstride(writer->pixbuf);
  const int threads = (int)g_get_num_processors();
  oxelImage* view = oxelImageCreateEmpty();
  if (!view) {
    oxelSetError(error, OXEL_RESULT_OUT_OF_MEMORY, NULL);
    return FALSE;
  }
  gboolean ok = TRUE;
  for (uint32_t s0 = y0; s0 < y1 && ok; s0 += OXEL_STRIP_ROWS) {
    const uint32_t s1 = MIN(y1, s0 + OXEL_STRIP_ROWS);
    /* Chroma of subsampled rows starts at an even row. */
    const uint32_t v0 = (s0 > OXEL_STRIP_MARGIN ? s0 - OXEL_STRIP_MARGIN : 0) & ~1u;
    const uint32_t v1 = MIN(limit, s1 + OXEL_STRIP_MARGIN);
    const oxelCropRect rect = {0, v0, image->width, v1 - v0};
    oxelResult result = oxelImageSetViewRect(view, image, &rect);
    oxelRGBImage rgb;
    memset(&rgb, 0, sizeof rgb);
    if (result == OXEL_RESULT_OK) {
      oxelRGBImageSetDefaults(&rgb, view);
      rgb.depth = 8;
      rgb.format = writer->alpha ? OXEL_RGB_FORMAT_RGBA : OXEL_RGB_FORMAT_RGB;
      rgb.maxThreads = threads;
      result = oxelRGBImageAllocatePixels(&rgb);
    }
    if (result == OXEL_RESULT_OK) result = oxelImageYUVToRGB(view, &rgb);
    if (result == OXEL_RESULT_OK) {
      for (uint32_t y = s0; y < s1; ++y)
        placeRow(g, rgb.pixels + (size_t)(y - v0) * rgb.rowBytes, y, pixelBytes, pixels, rowstride);
    } else {
      oxelSetError(error, result, NULL);
      ok = FALSE;
    }
    oxelRGBImageFreePixels(&rgb);
  }
  oxelImageDestroy(view);
  return ok;
}

/* Renders the whole of image through gainMap for the writer's headroom,
 * as 8-bit sRGB (what a pixbuf means), and places it. */
static gboolean renderGainMap(OxelFrameWriter* writer, const OxelGeometry* g, const oxelImage* image,
                              const oxelGainMap* gainMap, GError** error) {
  oxelRGBImage rgb;
  oxelRGBImageSetDefaults(&rgb, image);
  rgb.depth = 8;
  rgb.format = writer->alpha ? OXEL_RGB_FORMAT_RGBA : OXEL_RGB_FORMAT_RGB;
  rgb.maxThreads = (int)g_get_num_processors();
  oxelDiagnostics diag;
  oxelDiagnosticsClearError(&diag);
  const oxelResult result = oxelImageApplyGainMap(image, gainMap, writer->headroom, 1, 13, &rgb, NULL, &diag);
  if (result != OXEL_RESULT_OK) {
    oxelSetError(error, result, &diag);
    oxelRGBImageFreePixels(&rgb);
    return FALSE;
  }
  const guint pixelBytes = writer->alpha ? 4 : 3;
  uint8_t* pixels = gdk_pixbuf_get_pixels(writer->pixbuf);
  const int rowstride = gdk_pixbuf_get_rowstride(writer->pixbuf);
  for (uint32_t y = 0; y < image->height; ++y)
    placeRow(g, rgb.pixels + (size_t)y * rgb.rowBytes, y, pixelBytes, pixels, rowstride);
  oxelRGBImageFreePixels(&rgb);
  return TRUE;
}

/* Scales the whole frame so that its crop gets the target size (as the
 * tool's --resize does), and gives the geometry of the scaled frame. Only
 * the small picture is converted to RGB afterwards. */
static gboolean scaleFrame(OxelFrameWriter* writer, const oxelImage* image, OxelGeometry* scaledGeometry,
                           GError** error) {
  const OxelGeometry* g = &writer->geometry;
  const gboolean turned = g->angle & 1u;
  const uint32_t cropWidth = (uint32_t)(turned ? writer->targetHeight : writer->targetWidth);
  const uint32_t cropHeight = (uint32_t)(turned ? writer->targetWidth : writer->targetHeight);
  uint32_t fullWidth, fullHeight;
  oxelCropRect rect;
  oxelShownCropScale(image->width, image->height, &g->crop, cropWidth, cropHeight, &fullWidth, &fullHeight, &rect);

  oxelDiagnostics diag;
  oxelDiagnosticsClearError(&diag);
  writer->scaled = oxelImageCreateEmpty();
  const oxelCropRect whole = {0, 0, image->width, image->height};
  oxelResult result = writer->scaled ? oxelImageSetViewRect(writer->scaled, image, &whole) : OXEL_RESULT_OUT_OF_MEMORY;
  /* The view borrows the decoder's planes; scaling gives it planes of its own. */
  if (result == OXEL_RESULT_OK) result = oxelImageScale(writer->scaled, fullWidth, fullHeight, &diag);
  if (result != OXEL_RESULT_OK) {
    oxelSetError(error, result, &diag);
    return FALSE;
  }
  *scaledGeometry = *g;
  scaledGeometry->codedWidth = fullWidth;
  scaledGeometry->codedHeight = fullHeight;
  scaledGeometry->crop = rect;
  scaledGeometry->width = (uint32_t)writer->targetWidth;
  scaledGeometry->height = (uint32_t)writer->targetHeight;
  return TRUE;
}

gboolean oxelFrameWriterPlace(OxelFrameWriter* writer, const oxelImage* image, uint32_t finalRows,
                              OxelArea* updated, GError** error) {
  const OxelGeometry* g = &writer->geometry;
  const gboolean scaling =
      (uint32_t)writer->targetWidth != g->width || (uint32_t)writer->targetHeight != g->height;
  const gboolean whole = finalRows >= image->height;
  updated->x = updated->y = updated->width = updated->height = 0;
  if (writer->throughGainMap) {
    /* The gain map picture covers the whole frame. */
    if (!whole || writer->placedRows) return TRUE;
    OxelGeometry scaledGeometry = *g;
    const oxelImage* source = image;
    if (scaling) {
      if (!scaleFrame(writer, image, &scaledGeometry, error)) return FALSE;
      source = writer->scaled;
    }
    if (!renderGainMap(writer, &scaledGeometry, source, image->gainMap, error)) return FALSE;
    writer->placedRows = source->height;
  } else if (scaling) {
    /* Scaling mixes rows, so it waits for the whole frame. */
    if (!whole || writer->placedRows) return TRUE;
    OxelGeometry scaledGeometry;
    if (!scaleFrame(writer, image, &scaledGeometry, error) ||
        !convertRows(writer, &scaledGeometry, writer->scaled, 0, writer->scaled->height, writer->scaled->height,
                     error))
      return FALSE;
    writer->placedRows = writer->scaled->height;
  } else {
    /* The last rows that arrived wait for the margin below them. */
    const uint32_t ready = whole ? image->height : (finalRows > OXEL_STRIP_MARGIN ? finalRows - OXEL_STRIP_MARGIN : 0);
    if (ready > writer->placedRows) {
      if (!convertRows(writer, g, image, writer->placedRows, ready, whole ? image->height : finalRows, error))
        return FALSE;
      writer->placedRows = ready;
    }
  }
  const gboolean topDown = !scaling && !writer->throughGainMap && g->angle == 0 && g->mirrorAxis != 0;
  int shownRows = 0;
  if (whole) shownRows = writer->targetHeight;
  else if (topDown && writer->placedRows > g->crop.y)
    shownRows = (int)MIN(writer->placedRows - g->crop.y, g->crop.height);
  if (shownRows > writer->reportedRows) {
    updated->y = writer->reportedRows;
    updated->width = writer->targetWidth;
    updated->height = shownRows - writer->reportedRows;
    writer->reportedRows = shownRows;
  }
  return TRUE;
}
