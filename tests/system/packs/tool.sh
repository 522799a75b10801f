#!/bin/sh
# Stands in for an upgrader tool of another version.
echo stand-in tool started
