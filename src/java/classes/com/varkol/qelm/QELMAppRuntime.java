package com.varkol.qelm;

import java.util.concurrent.atomic.AtomicLong;

/** A built application; it cannot be run from Java. */
public final class QELMAppRuntime implements AutoCloseable {
    static {
        System.loadLibrary("qelm");
    }

    QELMAppRuntime(long handle) {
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

    public boolean isRunning() {
        return isRunning(handle.get());
    }

    public void shutdown() {
        shutdown(handle.get());
    }

    public static native boolean isRunning(long handle);

    public static native void shutdown(long handle);

    public static native void free0(long handle);
}
