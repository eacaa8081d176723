package com.varkol.qelm.cache;

import java.util.concurrent.atomic.AtomicLong;

/** Cache statistics. */
public final class QELMCacheStats implements AutoCloseable {
    static {
        System.loadLibrary("qelm");
    }

    QELMCacheStats(long handle) {
        this.handle = new AtomicLong(handle);
    }

    private final AtomicLong handle;

    /** The native handle, 0 once closed. */
    public long handle() {
        return handle.get();
    }

    /** Frees the native object; later calls see the 0 handle. */
    @Override
    public void close() {
        free0(handle.getAndSet(0));
    }

    public long getHits() {
        return getHits(handle.get());
    }

    public long getMisses() {
        return getMisses(handle.get());
    }

    public static native long getHits(long handle);

    public static native long getMisses(long handle);

    public static native void free0(long handle);
}
