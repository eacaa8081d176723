package com.varkol.qelm.validation;

import java.util.concurrent.atomic.AtomicLong;

/** A field validator builder; {@link #build} turns it into the validator in place. */
public final class QELMValidatorBuilder implements AutoCloseable {
    static {
        System.loadLibrary("qelm");
    }

    public QELMValidatorBuilder(String fieldName) {
        handle = new AtomicLong(new0(fieldName));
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

    /** Consumes the builder; this object then holds the validator. */
    public QELMValidatorBuilder build() {
        handle.set(build(handle.getAndSet(0)));
        return this;
    }

    public static native long new0(String fieldName);

    public static native long build(long handle);

    /** Frees a builder or the validator its build returned. */
    public static native void free0(long handle);
}
