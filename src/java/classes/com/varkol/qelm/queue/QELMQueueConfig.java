package com.varkol.qelm.queue;

import java.util.concurrent.atomic.AtomicLong;

/** The default queue configuration. */
public final class QELMQueueConfig implements AutoCloseable {
    static {
        System.loadLibrary("qelm");
    }

    public QELMQueueConfig() {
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

    public static native long new0();

    public static native void free0(long handle);
}
