package com.varkol.qelm;

import java.util.concurrent.atomic.AtomicLong;
import java.util.function.LongConsumer;

/**
 * A Java object that owns one native handle. Loading any subclass loads libqelm first, so the
 * static natives of a subclass resolve even when called before any object exists.
 */
public abstract class NativeHandle implements AutoCloseable {
    static {
        System.loadLibrary("qelm");
    }

    private final AtomicLong handle;
    private final LongConsumer free;

    /** Owns {@code handle}; {@code free} is the class's own free0, which ignores 0. */
    protected NativeHandle(long handle, LongConsumer free) {
        this.handle = new AtomicLong(handle);
        this.free = free;
    }

    /** The native handle, 0 once closed. */
    public final long handle() {
        return handle.get();
    }

    /** Takes the handle out, leaving 0: for calls that consume the native object. */
    protected final long take() {
        return handle.getAndSet(0);
    }

    /** Puts a handle in after {@link #take}. */
    protected final void put(long next) {
        handle.set(next);
    }

    /** Frees the native object; later calls see the 0 handle. */
    @Override
    public final void close() {
        free.accept(take());
    }

    /**
     * The handle of a class whose native constructor is a stub returning 0.
     *
     * @throws UnsupportedOperationException "{@code <class>} is not available from Java" when it is 0
     */
    protected static long available(long handle, Class<? extends NativeHandle> type) {
        if (handle == 0) {
            throw new UnsupportedOperationException(type.getSimpleName() + " is not available from Java");
        }
        return handle;
    }
}
