package com.varkol.qelm.validation;

import com.varkol.qelm.NativeHandle;

/** A field validator builder; {@link #build} turns it into the validator in place. */
public final class QELMValidatorBuilder extends NativeHandle {
    public QELMValidatorBuilder(String fieldName) {
        super(new0(fieldName), QELMValidatorBuilder::free0);
    }

    /** Consumes the builder; this object then holds the validator. */
    public QELMValidatorBuilder build() {
        move(QELMValidatorBuilder::build);
        return this;
    }

    public static native long new0(String fieldName);

    public static native long build(long handle);

    /** Frees a builder or the validator its build returned. */
    public static native void free0(long handle);
}
