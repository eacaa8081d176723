package com.varkol.qelm.cache;

import com.varkol.qelm.NativeHandle;

/** Cache statistics. */
public final class QELMCacheStats extends NativeHandle {
    QELMCacheStats(long handle) {
        super(handle, QELMCacheStats::free0);
    }

    public long getHits() {
        return callLong(QELMCacheStats::getHits);
    }

    public long getMisses() {
        return callLong(QELMCacheStats::getMisses);
    }

    public static native long getHits(long handle);

    public static native long getMisses(long handle);

    public static native void free0(long handle);
}
