#ifndef OXEL_CODEC_AOM_CODEC_H
#define OXEL_CODEC_AOM_CODEC_H

// Placeholder: the libaom adapter state is declared here.

#endif
