/* An AVIF image sequence as a GdkPixbufAnimation: frames are decoded when
 * an iterator reaches them, timed by the file's durations and looped as
 * its repetition count says. */
#ifndef OXEL_PIXBUF_ANIMATION_H
#define OXEL_PIXBUF_ANIMATION_H

#include "frame.h"

G_BEGIN_DECLS

#define OXEL_TYPE_ANIMATION (oxel_animation_get_type())
G_DECLARE_FINAL_TYPE(OxelAnimation, oxel_animation, OXEL, ANIMATION, GdkPixbufAnimation)

/* Makes the animation of a parsed sequence and decodes its first frame;
 * frames are shown at targetWidth x targetHeight. Takes over the decoder
 * (whose reader reads file, which the animation keeps a reference to) even
 * on failure. Null with error set when the first frame cannot be decoded. */
OxelAnimation* oxelAnimationNew(oxelDecoder* decoder, GBytes* file, int targetWidth, int targetHeight,
                                GError** error);

/* The first frame, owned by the animation. */
GdkPixbuf* oxelAnimationFirstFrame(OxelAnimation* animation);

G_END_DECLS

#endif
