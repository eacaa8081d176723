package com.varkol.qelm;

import java.lang.ref.Cleaner;
import java.lang.ref.Reference;
import java.util.function.LongConsumer;
import java.util.function.LongFunction;
import java.util.function.LongPredicate;
import java.util.function.LongUnaryOperator;

/**
 * A Java object that owns one native handle. Loading any subclass loads libqelm first, so the
 * static natives of a subclass resolve even when called before any object exists.
 *
 * <p>An object may be used from several threads: the native side runs the calls on one object one
 * at a time. {@link #close} frees it at once; an object that becomes unreachable unclosed is freed
 * later by a cleaner.
 */
public abstract class NativeHandle implements AutoCloseable {
    static {
        System.loadLibrary("qelm");
    }

    private static final Cleaner CLEANER = Cleaner.create();

    /** The handle and its class's free0: what the cleaner runs, holding nothing of the Java object. */
    private static final class State implements Runnable {
        private volatile long handle;  // written under this state's lock
        private final LongConsumer free;

        State(long handle, LongConsumer free) {
            this.handle = handle;
            this.free = free;
        }

        @Override
        public synchronized void run() {
            long h = handle;
            handle = 0;
            if (h != 0) {
                free.accept(h);
            }
        }
    }

    private final State state;
    private final Cleaner.Cleanable cleanable;

    /** Owns {@code handle}; {@code free} is the class's own free0, which ignores 0. */
    protected NativeHandle(long handle, LongConsumer free) {
        this.state = new State(handle, free);
        this.cleanable = CLEANER.register(this, state);
    }

    /** The native handle, 0 once closed; valid only while this object is reachable and open. */
    public final long handle() {
        return state.handle;
    }

    /** Takes the handle out, leaving 0: for calls that consume the native object. */
    protected final long take() {
        synchronized (state) {
            long h = state.handle;
            state.handle = 0;
            return h;
        }
    }

    /**
     * Replaces the handle with what {@code step} makes of it, as one step against {@link #close}
     * and other moves; when {@code step} throws, the handle stays.
     */
    protected final void move(LongUnaryOperator step) {
        try {
            synchronized (state) {
                state.handle = step.applyAsLong(state.handle);
            }
        } finally {
            Reference.reachabilityFence(this);
        }
    }

    /**
     * What a call that {@link #close} overtook throws: the native side found the handle freed
     * ("invalid X handle"), which for a closed object is the refusal of a closed one, "X pointer is
     * null", as if the call had come after.
     */
    private RuntimeException refusal(IllegalArgumentException e) {
        String m = e.getMessage();
        if (state.handle == 0 && m != null && m.startsWith("invalid ") && m.endsWith(" handle")) {
            return new NullPointerException(m.substring(8, m.length() - 7) + " pointer is null");
        }
        return e;
    }

    /** Runs a native call on the handle; the cleaner cannot free it before the call returns. */
    protected final <R> R call(LongFunction<R> body) {
        try {
            return body.apply(state.handle);
        } catch (IllegalArgumentException e) {
            throw refusal(e);
        } finally {
            Reference.reachabilityFence(this);
        }
    }

    protected final boolean callBoolean(LongPredicate body) {
        try {
            return body.test(state.handle);
        } catch (IllegalArgumentException e) {
            throw refusal(e);
        } finally {
            Reference.reachabilityFence(this);
        }
    }

    protected final long callLong(LongUnaryOperator body) {
        try {
            return body.applyAsLong(state.handle);
        } catch (IllegalArgumentException e) {
            throw refusal(e);
        } finally {
            Reference.reachabilityFence(this);
        }
    }

    protected final void callVoid(LongConsumer body) {
        try {
            body.accept(state.handle);
        } catch (IllegalArgumentException e) {
            throw refusal(e);
        } finally {
            Reference.reachabilityFence(this);
        }
    }

    /** {@link #callLong} on another object's handle (a constructor reading its configuration's). */
    protected static long callWith(NativeHandle other, LongUnaryOperator body) {
        return other.callLong(body);
    }

    /** Frees the native object; later calls see the 0 handle. Once it returns, the object stays closed. */
    @Override
    public final void close() {
        state.run();
        cleanable.clean();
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
