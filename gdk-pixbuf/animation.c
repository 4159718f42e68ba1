/*
 * Presents a decoded image sequence as a GdkPixbufAnimation. Construction takes over a parsed
 * decoder, tabulates the frame durations and decodes the first frame. Iterators hold no decoder of
 * their own: each turns elapsed time into a frame index, then asks the animation for that frame.
 * All iterators of one animation therefore share its decoder and its cache of a single frame, and
 * each keeps its own reference to the picture it shows.
 */
#include "animation.h"

#include <string.h>

struct _OxelAnimation {
  GdkPixbufAnimation parent;
  oxelDecoder* decoder;
  GBytes* file; /* the bytes the decoder's reader reads */
  OxelGeometry geometry;
  int width;
  int height;
  gboolean alpha;
  int frameCount;
  int* durations; /* milliseconds per frame, at least 1 */
  /* Sum of durations, held in 64 bits because many long frames can exceed an int. */
  gint64 loopDuration;
  int repetitionCount; /* plays after the first; negative: forever */
  /* Kept for the object's whole life, since it is handed out without a new reference. */
  GdkPixbuf* first;
  GdkPixbuf* current; /* the frame decoded last */
  /* Means something only while current is set. */
  int currentIndex;
};

G_DEFINE_TYPE(OxelAnimation, oxel_animation, GDK_TYPE_PIXBUF_ANIMATION)

#define OXEL_TYPE_ANIMATION_ITER (oxel_animation_iter_get_type())
G_DECLARE_FINAL_TYPE(OxelAnimationIter, oxel_animation_iter, OXEL, ANIMATION_ITER, GdkPixbufAnimationIter)

struct _OxelAnimationIter {
  GdkPixbufAnimationIter parent;
  /* Keeps the decoder alive for as long as the iterator exists, even if the application drops the
     animation. */
  OxelAnimation* animation; /* owned reference */
  /* Elapsed time is measured from here. */
  gint64 start;             /* milliseconds */
  int index;
  int delay; /* milliseconds until the next frame; -1: none follows */
  /* A separate reference, so the picture survives when another iterator makes the animation decode
     a different frame. */
  GdkPixbuf* pixbuf;
};

G_DEFINE_TYPE(OxelAnimationIter, oxel_animation_iter, GDK_TYPE_PIXBUF_ANIMATION_ITER)

/* A new reference to frame index as shown, or null (error set) when it
 * cannot be decoded. Frames in order are decoded one after the other;
 * a jump back seeks from the nearest key frame. */
static GdkPixbuf* frameAt(OxelAnimation* self, int index, GError** error) {
  if (self->current && index == self->currentIndex) return g_object_ref(self->current);
  oxelDecoder* decoder = self->decoder;
  /* Stepping serves only the frame after the cached one, or frame 0 before anything is cached.
     After frame 3, index 4 steps, while 6 or the wrap back to 0 goes through oxelDecoderNthImage. */
  const oxelResult result = (self->current && index == self->currentIndex + 1) || (!self->current && index == 0)
                                ? oxelDecoderNextImage(decoder)
                                : oxelDecoderNthImage(decoder, index);
  if (result != OXEL_RESULT_OK) {
    oxelSetError(error, result, &decoder->diag);
    return NULL;
  }
  OxelFrameWriter writer;
  OxelArea updated;
  if (!oxelFrameWriterInit(&writer, &self->geometry, self->width, self->height, self->alpha, &decoder->image->icc,
                           error))
    return NULL;
  if (!oxelFrameWriterPlace(&writer, decoder->image, decoder->image->height, &updated, error)) {
    oxelFrameWriterClear(&writer);
    return NULL;
  }
  /* The cache is replaced only once the new frame is complete; any failure above leaves the
     previous one in place. */
  g_clear_object(&self->current);
  self->current = g_object_ref(writer.pixbuf);
  self->currentIndex = index;
  /* The cache and the caller each take their own reference before the writer is cleared. */
  GdkPixbuf* pixbuf = g_object_ref(writer.pixbuf);
  oxelFrameWriterClear(&writer);
  return pixbuf;
}

/* Takes ownership of the decoder, also on failure, so the caller must not destroy it afterwards;
   file only gains a reference. The decoder must be parsed but not yet stepped, because frame 0 is
   fetched with oxelDecoderNextImage. */
OxelAnimation* oxelAnimationNew(oxelDecoder* decoder, GBytes* file, int targetWidth, int targetHeight,
                                GError** error) {
  OxelAnimation* self = g_object_new(OXEL_TYPE_ANIMATION, NULL);
  self->decoder = decoder;
  self->file = g_bytes_ref(file);
  oxelGeometryFromImage(decoder->image, &self->geometry);
  self->width = targetWidth;
  self->height = targetHeight;
  self->alpha = decoder->alphaPresent != 0;
  self->frameCount = decoder->imageCount;
  self->repetitionCount = decoder->repetitionCount;
  self->durations = g_new0(int, self->frameCount > 0 ? self->frameCount : 1);
  for (int i = 0; i < self->frameCount; ++i) {
    oxelImageTiming timing;
    /* Durations arrive in seconds, and a failed query counts as zero. 0.0417 s is 41.7 ms and is
       stored as 42; values below 1 ms, or from half of G_MAXINT up, become 1. */
    double ms = oxelDecoderNthImageTiming(decoder, i, &timing) == OXEL_RESULT_OK ? timing.duration * 1000.0 : 0.0;
    /* A zero duration would spin a viewer; a millisecond is the least a
     * GdkPixbufAnimationIter can say. */
    self->durations[i] = ms >= 1.0 && ms < G_MAXINT / 2 ? (int)(ms + 0.5) : 1;
    self->loopDuration += self->durations[i];
  }
  /* Decoding now reports a broken first frame through error and lets the static image be returned
     later without work. */
  self->first = frameAt(self, 0, error);
  if (!self->first) {
    /* Runs finalize, which releases the decoder and the file reference. */
    g_object_unref(self);
    return NULL;
  }
  return self;
}

/* The animation keeps ownership; callers that hold on to the pixbuf need their own reference. */
GdkPixbuf* oxelAnimationFirstFrame(OxelAnimation* animation) { return animation->first; }

static void oxel_animation_finalize(GObject* object) {
  OxelAnimation* self = OXEL_ANIMATION(object);
  g_clear_object(&self->first);
  g_clear_object(&self->current);
  /* The decoder goes before the bytes it reads from. */
  if (self->decoder) oxelDecoderDestroy(self->decoder);
  if (self->file) g_bytes_unref(self->file);
  g_free(self->durations);
  G_OBJECT_CLASS(oxel_animation_parent_class)->finalize(object);
}

static gboolean oxel_animation_is_static_image(GdkPixbufAnimation* animation) {
  return OXEL_ANIMATION(animation)->frameCount <= 1;
}

static GdkPixbuf* oxel_animation_get_static_image(GdkPixbufAnimation* animation) {
  /* Returned without a new reference, as GdkPixbuf expects of this method. */
  return OXEL_ANIMATION(animation)->first;
}

static void oxel_animation_get_size(GdkPixbufAnimation* animation, int* width, int* height) {
  OxelAnimation* self = OXEL_ANIMATION(animation);
  if (width) *width = self->width;
  if (height) *height = self->height;
}

/* The frame shown at time now (milliseconds) of an iterator started at
 * start, and how long it stays. */
static int frameAtTime(const OxelAnimation* self, gint64 start, gint64 now, int* delay) {
  /* Also guards the division and modulo below against a zero loop length. */
  if (self->frameCount <= 1 || self->loopDuration <= 0) {
    *delay = -1;
    return 0;
  }
  const gint64 elapsed = now > start ? now - start : 0;
  const gint64 loop = elapsed / self->loopDuration;
  /* The first play is loop 0, so a repetition count of 1 with 300 ms loops still plays at 599 ms
     and rests on the last frame from 600 ms. */
  if (self->repetitionCount >= 0 && loop > self->repetitionCount) {
    *delay = -1;
    return self->frameCount - 1;
  }
  /* With durations of 100 and 200 ms, 450 ms elapsed leaves 150. Frame 0 takes off 100, and the
     remaining 50 falls in frame 1, which stays for another 150 ms. */
  gint64 position = elapsed % self->loopDuration;
  for (int i = 0; i < self->frameCount; ++i) {
    if (position < self->durations[i]) {
      *delay = (int)(self->durations[i] - position);
      return i;
    }
    position -= self->durations[i];
  }
  *delay = -1;
  return self->frameCount - 1;
}

/* GTimeVal is deprecated in GLib, but the signatures of these GdkPixbuf methods still use it. */
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

static gint64 milliseconds(const GTimeVal* time) {
  /* A null time means the current wall clock, converted from microseconds. */
  if (!time) return g_get_real_time() / 1000;
  return (gint64)time->tv_sec * 1000 + time->tv_usec / 1000;
}

static GdkPixbufAnimationIter* oxel_animation_get_iter(GdkPixbufAnimation* animation, const GTimeVal* startTime) {
  OxelAnimation* self = OXEL_ANIMATION(animation);
  OxelAnimationIter* iter = g_object_new(OXEL_TYPE_ANIMATION_ITER, NULL);
  iter->animation = g_object_ref(self);
  iter->start = milliseconds(startTime);
  /* Zero elapsed time always yields frame 0, which is why the first frame can be used without
     decoding. */
  iter->index = frameAtTime(self, iter->start, iter->start, &iter->delay);
  iter->pixbuf = g_object_ref(self->first);
  return GDK_PIXBUF_ANIMATION_ITER(iter);
}

static gboolean oxel_animation_iter_advance(GdkPixbufAnimationIter* animationIter, const GTimeVal* currentTime) {
  OxelAnimationIter* iter = OXEL_ANIMATION_ITER(animationIter);
  gint64 now = milliseconds(currentTime);
  /* A clock set back restarts the animation rather than freezing it. */
  if (now < iter->start) iter->start = now;
  /* The index follows from the time alone, so a late call may skip several frames. The delay is
     refreshed even when the frame stays the same. */
  const int index = frameAtTime(iter->animation, iter->start, now, &iter->delay);
  if (index == iter->index) return FALSE;
  /* A frame that fails to decode leaves the last good one on screen. */
  GdkPixbuf* pixbuf = frameAt(iter->animation, index, NULL);
  /* The index is left unchanged, so the next call tries again. */
  if (!pixbuf) return FALSE;
  g_clear_object(&iter->pixbuf);
  /* Takes over the reference that frameAt returned. */
  iter->pixbuf = pixbuf;
  iter->index = index;
  return TRUE;
}

G_GNUC_END_IGNORE_DEPRECATIONS

static void oxel_animation_class_init(OxelAnimationClass* klass) {
  GObjectClass* objectClass = G_OBJECT_CLASS(klass);
  GdkPixbufAnimationClass* animationClass = GDK_PIXBUF_ANIMATION_CLASS(klass);
  objectClass->finalize = oxel_animation_finalize;
  animationClass->is_static_image = oxel_animation_is_static_image;
  animationClass->get_static_image = oxel_animation_get_static_image;
  animationClass->get_size = oxel_animation_get_size;
  animationClass->get_iter = oxel_animation_get_iter;
}

/* GObject zeroes the rest of the instance, which finalize relies on for fields never set. */
static void oxel_animation_init(OxelAnimation* self) { self->currentIndex = -1; }

static void oxel_animation_iter_finalize(GObject* object) {
  OxelAnimationIter* iter = OXEL_ANIMATION_ITER(object);
  g_clear_object(&iter->pixbuf);
  /* May drop the last reference to the animation, and with it the decoder. */
  g_clear_object(&iter->animation);
  G_OBJECT_CLASS(oxel_animation_iter_parent_class)->finalize(object);
}

static int oxel_animation_iter_get_delay_time(GdkPixbufAnimationIter* animationIter) {
  return OXEL_ANIMATION_ITER(animationIter)->delay;
}

static GdkPixbuf* oxel_animation_iter_get_pixbuf(GdkPixbufAnimationIter* animationIter) {
  /* Borrowed from the iterator; a later advance may release it. */
  return OXEL_ANIMATION_ITER(animationIter)->pixbuf;
}

/* The whole file is there before the animation is made. */
static gboolean oxel_animation_iter_on_currently_loading_frame(GdkPixbufAnimationIter* animationIter) {
  (void)animationIter;
  return FALSE;
}

static void oxel_animation_iter_class_init(OxelAnimationIterClass* klass) {
  GObjectClass* objectClass = G_OBJECT_CLASS(klass);
  GdkPixbufAnimationIterClass* iterClass = GDK_PIXBUF_ANIMATION_ITER_CLASS(klass);
  objectClass->finalize = oxel_animation_iter_finalize;
  iterClass->get_delay_time = oxel_animation_iter_get_delay_time;
  iterClass->get_pixbuf = oxel_animation_iter_get_pixbuf;
  iterClass->on_currently_loading_frame = oxel_animation_iter_on_currently_loading_frame;
  iterClass->advance = oxel_animation_iter_advance;
}

/* Nothing to do, as oxel_animation_get_iter fills every field right after creation. */
static void oxel_animation_iter_init(OxelAnimationIter* iter) { (void)iter; }
