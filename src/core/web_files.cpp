// Web client file lookup (filled in with the fallback).
