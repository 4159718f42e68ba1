/* Turning decoded oxel frames into GdkPixbufs: the file's crop, rotation
 * and mirror applied to the pixels, the size a caller asked for reached
 * through the library's scaling, rows placed as they become final. */
#ifndef OXEL_PIXBUF_FRAME_H
#define OXEL_PIXBUF_FRAME_H

#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <oxel/oxel.h>

G_BEGIN_DECLS

/* Where the shown picture comes from in the coded one. */
typedef struct OxelGeometry {
  uint32_t codedWidth;
  uint32_t codedHeight;
  oxelCropRect crop;  /* of the coded picture; all of it without 'clap' */
  uint32_t angle;     /* irot, quarter turns anticlockwise */
  int mirrorAxis;     /* imir axis, -1 without one */
  uint32_t width;     /* the shown size: the crop, turned */
  uint32_t height;
} OxelGeometry;

/* The geometry of a parsed image. A 'clap' that is no crop of the picture
 * is left out; one whose edges fall between pixels is rounded as the tool
 * rounds it. */
void oxelGeometryFromImage(const oxelImage* image, OxelGeometry* geometry);

/* A rectangle of a pixbuf, in pixels. */
typedef struct OxelArea {
  int x;
  int y;
  int width;
  int height;
} OxelArea;

/* Puts one decoded frame into a pixbuf of the requested shown size, row
 * strip by row strip. Borrows the frame's planes, which must stay valid and
 * unchanged between calls on the same frame. */
typedef struct OxelFrameWriter {
  OxelGeometry geometry;
  int targetWidth;
  int targetHeight;
  gboolean alpha;
  GdkPixbuf* pixbuf;   /* owned reference */
  oxelImage* scaled;   /* the frame scaled for a smaller size, or null */
  uint32_t placedRows; /* coded (or scaled) rows already placed */
  int reportedRows;    /* shown rows handed to the caller as final */
  /* Set by the caller after init: the frame is shown through its gain map,
   * rendered for this headroom (see oxelSdrHeadroomOfHdrBase). */
  gboolean throughGainMap;
  float headroom;
} OxelFrameWriter;

/* Sets up a writer and its pixbuf; FALSE with error set when the pixbuf
 * cannot be had. targetWidth/targetHeight are the shown size wanted. */
gboolean oxelFrameWriterInit(OxelFrameWriter* writer, const OxelGeometry* geometry, int targetWidth,
                             int targetHeight, gboolean alpha, const oxelRWData* icc, GError** error);

/* The headroom of a file's SDR rendition when its base picture is the HDR
 * one (the gain map leads down to SDR): *headroom is the alternate's, and
 * TRUE. FALSE for everything else, whose base picture is shown as it is.
 * Gain maps of pictures with an ICC profile cannot be rendered, so those
 * show their base too. */
gboolean oxelSdrHeadroomOfHdrBase(const oxelImage* image, float* headroom);

/* Releases the writer's pixbuf reference and scaled copy. */
void oxelFrameWriterClear(OxelFrameWriter* writer);

/* Places the rows of image that are final (finalRows from the top; the
 * image's height once it is whole) and tells the shown rows that became
 * final through *updated (a rectangle of the pixbuf; height 0 when none did).
 * Rows show top-down only where neither a turn nor a top-bottom mirror nor
 * scaling nor a gain map is involved; otherwise everything appears when
 * the frame is whole. FALSE with error set when conversion or scaling fails. */
gboolean oxelFrameWriterPlace(OxelFrameWriter* writer, const oxelImage* image, uint32_t finalRows,
                              OxelArea* updated, GError** error);

/* The error for a failed library call: the result's text and the
 * library's message, in the domain gdk-pixbuf uses. */
void oxelSetError(GError** error, oxelResult result, const oxelDiagnostics* diag);

G_END_DECLS

#endif
