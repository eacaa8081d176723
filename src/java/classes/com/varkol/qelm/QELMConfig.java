package com.varkol.qelm;

import java.util.concurrent.atomic.AtomicLong;

/** A configuration map; one made here is empty. */
public final class QELMConfig implements AutoCloseable {
    static {
        System.loadLibrary("qelm");
    }

    public QELMConfig() {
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

    /** The value stored under exactly {@code key}, or null. */
    public String get(String key) {
        return get(handle.get(), key);
    }

    public static native long new0();

    public static native String get(long handle, String key);

    public static native void free0(long handle);
}
