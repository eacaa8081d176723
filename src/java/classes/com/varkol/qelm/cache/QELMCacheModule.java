package com.varkol.qelm.cache;

import java.util.concurrent.atomic.AtomicLong;

/** A cache module holding a copy of its configuration; it opens no backend, so nothing is ever stored. */
public final class QELMCacheModule implements AutoCloseable {
    static {
        System.loadLibrary("qelm");
    }

    public QELMCacheModule(QELMCacheConfig config) {
        handle = new AtomicLong(new0(config.handle()));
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

    /** Always null. */
    public String get(String key) {
        return get(handle.get(), key);
    }

    /** Throws UnsupportedOperationException: nothing can be stored. */
    public void set(String key, String value) {
        set(handle.get(), key, value);
    }

    /** Throws UnsupportedOperationException: nothing can be removed. */
    public void delete(String key) {
        delete(handle.get(), key);
    }

    /** Always false. */
    public boolean exists(String key) {
        return exists(handle.get(), key);
    }

    /** Statistics with every counter 0. */
    public QELMCacheStats getStats() {
        return new QELMCacheStats(getStats(handle.get()));
    }

    public static native long new0(long config);

    public static native String get(long handle, String key);

    public static native void set(long handle, String key, String value);

    public static native void delete(long handle, String key);

    public static native boolean exists(long handle, String key);

    public static native long getStats(long handle);

    public static native void free0(long handle);
}
