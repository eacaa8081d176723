package com.varkol.qelm;

import java.util.concurrent.atomic.AtomicLong;

/** Assembles an application; {@link #build} consumes it. */
public final class QELMAppBuilder implements AutoCloseable {
    static {
        System.loadLibrary("qelm");
    }

    public QELMAppBuilder() {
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

    /** Appends a configuration file path; the builder moves to a new handle. */
    public QELMAppBuilder withConfig(String path) {
        long old = handle.getAndSet(0);
        long next = 0;
        try {
            next = withConfig(old, path);
        } finally {
            // A refused path leaves the old builder in place.
            handle.set(next != 0 ? next : old);
        }
        return this;
    }

    /** Builds the application; the builder is consumed whatever the outcome. */
    public QELMAppRuntime build() {
        return new QELMAppRuntime(build(handle.getAndSet(0)));
    }

    public static native long new0();

    public static native long withConfig(long handle, String path);

    public static native long build(long handle);

    public static native void free0(long handle);
}
