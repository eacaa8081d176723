package com.varkol.qelm.cache;

import java.util.concurrent.atomic.AtomicLong;

/** The cache configuration, made with its defaults. */
public final class QELMCacheConfig implements AutoCloseable {
    static {
        System.loadLibrary("qelm");
    }

    public QELMCacheConfig() {
        handle = new AtomicLong(new0());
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

    /** 1 selects Redis, 2 Hybrid, any other value Memory. */
    public void setBackendType(int type) {
        setBackendType(handle.get(), type);
    }

    /** Stored as an unsigned 64-bit number (a negative value keeps its bits). */
    public void setDefaultTtlSecs(long secs) {
        setDefaultTtlSecs(handle.get(), secs);
    }

    public void setEnabled(boolean enabled) {
        setEnabled(handle.get(), enabled);
    }

    public void setRedisUrl(String url) {
        setRedisUrl(handle.get(), url);
    }

    public static native long new0();

    public static native void setBackendType(long handle, int type);

    public static native void setDefaultTtlSecs(long handle, long secs);

    public static native void setEnabled(long handle, boolean enabled);

    public static native void setRedisUrl(long handle, String url);

    public static native void free0(long handle);
}
