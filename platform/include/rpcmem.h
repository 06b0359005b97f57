/* Memory shared with the DSP over the RPC channel (libvexurpc.so). Blocks are page-aligned;
 * a zero size is granted a valid minimal block; both calls are thread-safe. */
#ifndef KREO_RPCMEM_H
#define KREO_RPCMEM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void* rpcmem_alloc(int heapid, uint32_t flags, int size);
void rpcmem_free(void* po);

#ifdef __cplusplus
}
#endif

#endif
