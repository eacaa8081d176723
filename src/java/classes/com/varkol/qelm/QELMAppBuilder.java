package com.varkol.qelm;

/** Assembles an application; {@link #build} consumes it. */
public final class QELMAppBuilder extends NativeHandle {
    public QELMAppBuilder() {
        super(new0(), QELMAppBuilder::free0);
    }

    /** Appends a configuration file path; the builder moves to a new handle. */
    public QELMAppBuilder withConfig(String path) {
        // One step against close and other moves; a refused path leaves the builder in place.
        move(h -> withConfig(h, path));
        return this;
    }

    /** Builds the application; the builder is consumed whatever the outcome. */
    public QELMAppRuntime build() {
        return new QELMAppRuntime(build(take()));
    }

    public static native long new0();

    public static native long withConfig(long handle, String path);

    public static native long build(long handle);

    public static native void free0(long handle);
}
